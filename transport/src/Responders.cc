/*
 * Picks the process that answers a service when several offer it, and warns about the others.
 * Check asks ChosenResponder for the one in use, then goes through the remaining processes and
 * words both sides with ResponderText. The pairs already reported stay in the object between
 * calls, so a repeated advertisement does not repeat its warning.
 */
#include "ostrand/transport/Responders.hh"

#include "ostrand/transport/Handler.hh"
#include "NodeSharedPrivate.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    const Address_t *ChosenResponder(const ProcessAddresses &_addresses,
      std::string *_pUuid)
    {
      for (const auto &process : _addresses)
      {
        for (const auto &address : process.second)
        {
          if (IsTcpEndpoint(address.addr))
          {
            if (_pUuid)
              *_pUuid = process.first;
            return &address;
          }
        }
      }
      return nullptr;
    }

    //////////////////////////////////////////////////
    std::string ResponderText(const std::string &_pUuid,
      const std::string &_endpoint)
    {
      // "tcp://" host ":" port
      std::string host = _endpoint;
      const auto scheme = host.find("://");
      if (scheme != std::string::npos)
        host = host.substr(scheme + 3);
      const auto port = host.rfind(':');
      if (port != std::string::npos)
        host = host.substr(0, port);
      return "process " + _pUuid + " on host " + host + " at " + _endpoint;
    }

    //////////////////////////////////////////////////
    void DuplicateResponders::Check(const std::string &_fqn,
      const ProcessAddresses &_addresses, std::ostream &_out)
    {
      if (_addresses.size() < 2)
        return;
      std::string usedProcess;
      const Address_t *used = ChosenResponder(_addresses, &usedProcess);
      if (!used)
        return;
      for (const auto &process : _addresses)
      {
        if (process.first == usedProcess || process.second.empty())
          continue;
        const std::string pair = _fqn + "\n" + process.first;
        if (this->warned.size() >= MostWarned)
        {
          // Once the set is full it stops growing. The first pair not in it sets off one closing
          // notice, and later ones stay silent.
          if (!this->full && this->warned.count(pair) == 0)
          {
            this->full = true;
            _out << "Warning: more than " << MostWarned << " duplicate "
                 << "responders of services seen; no more are reported"
                 << std::endl;
          }
          continue;
        }
        if (!this->warned.insert(pair).second)
          continue;
        _out << "Warning: service [" << StripPartition(_fqn)
             << "] is offered by two processes: "
             << ResponderText(usedProcess, used->addr) << " (used) and "
             << ResponderText(process.first, process.second.front().addr)
             << " (not used)" << std::endl;
      }
    }
  }
}
