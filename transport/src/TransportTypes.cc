#include "ostrand/transport/TransportTypes.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    const char *ScopeName(Scope _scope)
    {
      switch (_scope)
      {
        case Scope::Process:
          return "Process";
        case Scope::Host:
          return "Host";
        default:
          // Unknown values from the network are treated as the widest.
          return "All";
      }
    }
  }
}
