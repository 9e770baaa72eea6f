// Where ost writes its results. By default that is standard output, beside
// whatever else the process writes there. A verb that prints JSON claims
// standard output for its results alone (ResultsOnly): anything else
// written to it from then on, such as the transport's OST_VERBOSE
// diagnostics, goes to standard error instead, so the JSON always parses.
#ifndef OSTRAND_TRANSPORT_TOOLS_OST_OUTPUT_HH_
#define OSTRAND_TRANSPORT_TOOLS_OST_OUTPUT_HH_

#include <iosfwd>

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      /// \brief The stream of the verb's results: standard output, or after
      /// ResultsOnly() the stream that alone still writes there. Not
      /// thread-safe in itself: callers that write from several threads
      /// hold their own lock.
      std::ostream &Results();

      /// \brief Keep standard output for Results() alone: from now on the
      /// process's file descriptor 1 (std::cout, printf, the transport's
      /// diagnostics) writes to standard error, and Results() writes to the
      /// original standard output. Call before the transport starts, once.
      /// Returns false, changing nothing, if the descriptors cannot be
      /// duplicated.
      bool ResultsOnly();
    }
  }
}
#endif
