// The relay's table and forwarding rules; see RelayCore.hh.
#include "RelayCore.hh"

#include <cstring>
#include <sstream>

#include "DatagramSeal.hh"
#include "ostrand/transport/Packet.hh"

namespace ostrand
{
  namespace transport
  {
    // The two words are equally long and differ in their last byte alone, so a relay that receives
    // an answer does not take it for a query and reply to it.
    const char *const RelayCore::StatusQuery = "OSTRELAY?";
    const char *const RelayCore::StatusAnswer = "OSTRELAY!";

    namespace
    {
      // Covers the withdrawals as well as the announcements: Parse unpacks both as an AdvertiseMsg
      // and takes a scope and a key from both.
      bool IsAdvertiseKind(uint8_t _type)
      {
        return _type == AdvType || _type == UnadvType ||
          _type == AdvSrvType || _type == UnadvSrvType;
      }

      bool StartsWith(const char *_data, size_t _size, const char *_word)
      {
        const size_t n = std::strlen(_word);
        // The size is tested first, so memcmp never reads past the end of a datagram shorter than
        // the word.
        return _size >= n && std::memcmp(_data, _word, n) == 0;
      }
    }

    //////////////////////////////////////////////////
    std::string RelayEndpoint::Text() const
    {
      return this->addr + ":" + std::to_string(this->port);
    }

    //////////////////////////////////////////////////
    uint64_t RelayCounters::Dropped() const
    {
      // hostScopeFromClients is left out because Admit has already counted those datagrams in
      // droppedHostScope, and notKept because those were still forwarded.
      return this->droppedMalformed + this->droppedType +
        this->droppedHostScope + this->droppedTableFull + this->droppedSealed;
    }

    //////////////////////////////////////////////////
    void RelayActions::Clear()
    {
      this->toClients.clear();
      this->toMulticast = false;
      this->toSender.clear();
    }

    //////////////////////////////////////////////////
    RelayCore::RelayCore(const RelayLimits &_limits)
      : limits(_limits)
    {
    }

    //////////////////////////////////////////////////
    RelayCore::Parsed RelayCore::Parse(const char *_data, size_t _size)
    {
      // The checks are those of the discovery service on receipt: what it
      // would drop, the relay does not carry.
      Parsed p;
      // An early return that sets no verdict carries the default, Malformed; that is how a header
      // or a body that does not unpack is reported.
      Header header;
      const size_t headerSize = header.Unpack(_data, _size);
      if (headerSize == 0)
        return p;
      p.pUuid = header.PUuid();
      p.type = header.Type();
      if (p.type < AdvType || p.type > UnadvSrvType)
      {
        p.verdict = Parsed::Verdict::Type;
        return p;
      }
      const char *body = _data + headerSize;
      const size_t bodySize = _size - headerSize;
      // Types in neither branch, ByeType among them, pass on their header alone; the bytes after
      // it are not examined.
      if (IsAdvertiseKind(p.type))
      {
        AdvertiseMsg msg;
        if (msg.UnpackBody(body, bodySize) == 0)
          return p;
        // Process and Host scope never leave their host.
        const Scope scope = msg.GetScope();
        if (scope == Scope::Process || scope == Scope::Host)
        {
          p.verdict = Parsed::Verdict::HostScope;
          return p;
        }
        const char family = (p.type == AdvType || p.type == UnadvType) ?
          't' : 's';
        // Topic "/pose" of node "n1" at address "A" gives t, NUL, /pose, NUL, n1, NUL, A. Its
        // withdrawal stops after the last NUL, so it is a prefix of that key whatever the address.
        // The separators must be the character '\0': a "\0" literal would append nothing, and
        // neighbouring fields would run together.
        p.key = std::string(1, family) + '\0' + msg.Topic() + '\0' +
          msg.NUuid() + '\0';
        if (p.type == AdvType || p.type == AdvSrvType)
          p.key += msg.Addr();
      }
      else if (p.type == SubType || p.type == SubSrvType)
      {
        // Unpacked just to check that it is well formed; the key stays empty, as nothing of a
        // subscription is kept.
        SubscriptionMsg msg;
        if (msg.UnpackBody(body, bodySize) == 0)
          return p;
      }
      p.verdict = Parsed::Verdict::Ok;
      return p;
    }

    //////////////////////////////////////////////////
    RelayCore::Parsed RelayCore::Judge(const char *_data, size_t _size)
    {
      if (this->seal == nullptr)
        return Parse(_data, _size);
      // The seal's own checks (key, replay, time) come first, as in every
      // discovery service: the relay passes on nothing they would drop.
      const char *packet = nullptr;
      size_t packetSize = 0;
      // Only the judgement reads the opened packet. The callers go on using their own _data, so
      // what is kept and replayed is the sealed form. On failure pUuid and type stay unset, and
      // both callers return before they use them.
      if (!this->seal->Open(_data, _size, packet, packetSize))
      {
        Parsed p;
        p.verdict = Parsed::Verdict::Unopened;
        return p;
      }
      return Parse(packet, packetSize);
    }

    //////////////////////////////////////////////////
    bool RelayCore::Admit(const Parsed &_p)
    {
      switch (_p.verdict)
      {
        case Parsed::Verdict::Ok:
          return true;
        case Parsed::Verdict::Malformed:
          ++this->counters.droppedMalformed;
          return false;
        case Parsed::Verdict::Type:
          ++this->counters.droppedType;
          return false;
        case Parsed::Verdict::HostScope:
          ++this->counters.droppedHostScope;
          return false;
        case Parsed::Verdict::Unopened:
          ++this->counters.droppedSealed;
          return false;
      }
      // Reached by no verdict listed above. The switch has no default, so a compiler can warn when
      // a new verdict lacks a case; until it gets one, it is refused here uncounted.
      return false;
    }

    //////////////////////////////////////////////////
    void RelayCore::FromClient(const RelayEndpoint &_from, const char *_data,
      size_t _size, Clock::time_point _now, RelayActions &_out)
    {
      _out.Clear();
      // Tested before the seal and before fromClients is raised, so a query needs no key in secure
      // mode and leaves the counters as they were.
      if (IsStatusQuery(_data, _size))
      {
        // Padded to the query's length at most: no amplification.
        std::string answer = this->StatusText();
        if (answer.size() > _size)
          answer.resize(_size);
        _out.toSender.push_back(answer);
        return;
      }

      ++this->counters.fromClients;
      const Parsed p = this->Judge(_data, _size);
      // A host-scope advertisement still shows the client is alive; what
      // is not discovery at all, or does not open, registers nobody.
      if (p.verdict == Parsed::Verdict::Malformed ||
          p.verdict == Parsed::Verdict::Type ||
          p.verdict == Parsed::Verdict::Unopened)
      {
        // Called for its counting alone; these verdicts are all refusals.
        this->Admit(p);
        return;
      }

      auto client = this->clients.find(_from);
      if (client == this->clients.end())
      {
        // A farewell from an endpoint that never registered speaks for
        // nobody the relay carries: passed on, it could make every process
        // drop one it had not heard from this sender.
        if (p.type == ByeType)
          return;
        // Only new endpoints meet this bound; registered ones were found above and go on being
        // served when the table is full. A host-scope datagram refused here counts as
        // droppedTableFull, since Admit has not seen it yet.
        if (this->clients.size() >= this->limits.maxClients)
        {
          ++this->counters.droppedTableFull;
          return;
        }
        client = this->clients.emplace(_from, Client{p.pUuid, _now}).first;
        ++this->counters.registered;
        // What a new client would otherwise wait a heartbeat for, within
        // the budget of one registration.
        size_t budget = this->limits.maxReplayBytes;
        for (const auto &entry : this->kept)
        {
          // Skips what the client's own process announced. The NUL belongs to the comparison:
          // without it, process "ab" would also skip the advertisements of "abc".
          if (entry.first.compare(0, p.pUuid.size() + 1,
                p.pUuid + std::string(1, '\0')) == 0)
            continue;
          // Goes on rather than stopping, as a smaller one further on may still fit: with 300
          // bytes left, one of 400 is cut, and a following one of 200 is sent and leaves 100.
          if (entry.second.size() > budget)
          {
            ++this->counters.replayCut;
            continue;
          }
          budget -= entry.second.size();
          _out.toSender.push_back(entry.second);
        }
        // toSender was cleared on entry and no query gets this far, so its size is exactly the
        // number of replayed advertisements.
        this->counters.replayed += _out.toSender.size();
      }
      // Set each time, not just on registration: another process may now be sending from the same
      // endpoint, and Fanout compares against this value. Advertisements kept for the former
      // process stay until its farewell or its silence.
      client->second.pUuid = p.pUuid;
      client->second.last = _now;

      if (!this->Admit(p))
      {
        if (p.verdict == Parsed::Verdict::HostScope)
          ++this->counters.hostScopeFromClients;
        return;
      }

      this->Fanout(&_from, p.pUuid, _out);
      _out.toMulticast = true;
      ++this->counters.toMulticast;
      if (p.type == ByeType)
      {
        ++this->counters.byes;
        // The iterator is dead after this, but p holds its own copy of the UUID for ForgetProcess.
        // Returning before Remember keeps a process that has left from being noted again.
        this->clients.erase(client);
        this->ForgetProcess(p.pUuid);
        return;
      }
      this->Remember(p, _data, _size, _now);
    }

    //////////////////////////////////////////////////
    void RelayCore::FromMulticast(const RelayEndpoint &_from,
      const char *_data, size_t _size, Clock::time_point _now,
      RelayActions &_out)
    {
      _out.Clear();
      // Checked before anything is counted or judged, so the relay's own datagrams reach neither
      // fromMulticast nor the seal. _out is already empty by then.
      if (this->ownSenders.count(_from))
      {
        ++this->counters.droppedOwn;
        return;
      }
      ++this->counters.fromMulticast;
      const Parsed p = this->Judge(_data, _size);
      if (!this->Admit(p))
        return;
      // Never back to the process it came from: with two relays on one
      // network, a client of both hears its own datagram from neither.
      this->Fanout(nullptr, p.pUuid, _out);
      // Clients are not touched on this path: hearing a client's process on the group neither
      // registers nor refreshes its endpoint, which only FromClient does.
      if (p.type == ByeType)
      {
        ++this->counters.byes;
        this->ForgetProcess(p.pUuid);
        return;
      }
      this->Remember(p, _data, _size, _now);
    }

    //////////////////////////////////////////////////
    void RelayCore::Fanout(const RelayEndpoint *_except,
      const std::string &_pUuid, RelayActions &_out)
    {
      for (const auto &c : this->clients)
      {
        if ((_except && c.first == *_except) || c.second.pUuid == _pUuid)
          continue;
        _out.toClients.push_back(c.first);
      }
      // Adds the recipients of this datagram alone, which holds because both callers clear _out
      // before they get here.
      this->counters.toClients += _out.toClients.size();
    }

    //////////////////////////////////////////////////
    void RelayCore::Remember(const Parsed &_p, const char *_data,
      size_t _size, Clock::time_point _now)
    {
      // Any admitted datagram but a farewell refreshes the process, so its advertisements outlive
      // the silence interval without being announced again.
      auto proc = this->processes.find(_p.pUuid);
      if (proc != this->processes.end())
        proc->second.last = _now;

      const std::string prefix = _p.pUuid + std::string(1, '\0');
      if (_p.type == UnadvType || _p.type == UnadvSrvType)
      {
        // A process has an entry only while something of it is kept, so without one there is
        // nothing to withdraw.
        if (proc == this->processes.end())
          return;
        const std::string from = prefix + _p.key;
        // The map is sorted, so the keys that start with this prefix lie side by side from
        // lower_bound on; the first that does not match ends the walk.
        for (auto it = this->kept.lower_bound(from);
             it != this->kept.end() &&
             it->first.compare(0, from.size(), from) == 0;)
        {
          // Cutting off the UUID and its NUL gives back the key as the process's own set holds it.
          // This must come before the erase below, which destroys it->first.
          proc->second.kept.erase(it->first.substr(prefix.size()));
          this->keptBytes -= it->second.size();
          it = this->kept.erase(it);
        }
        // Keeps the rule that each entry in processes has at least one kept advertisement;
        // ProcessCount and the status text rely on it.
        if (proc->second.kept.empty())
          this->processes.erase(proc);
        return;
      }
      if (_p.type != AdvType && _p.type != AdvSrvType)
        return;

      const std::string full = prefix + _p.key;
      auto old = this->kept.find(full);
      if (old != this->kept.end())
      {
        // The latest announcement of an endpoint replaces the one before.
        this->keptBytes = this->keptBytes - old->second.size() + _size;
        old->second.assign(_data, _size);
        return;
      }
      // Reaching the byte limit exactly is allowed, while the two counts refuse once they are
      // reached: with the defaults, the 1025th advertisement of one process is not kept.
      const bool full_ = this->kept.size() >= this->limits.maxKept ||
        this->keptBytes + _size > this->limits.maxKeptBytes ||
        (proc != this->processes.end() &&
         proc->second.kept.size() >= this->limits.maxKeptPerProcess);
      if (full_)
      {
        ++this->counters.notKept;
        return;
      }
      // The entry is made only after the bounds have passed, so a refused advertisement leaves no
      // empty process behind.
      if (proc == this->processes.end())
        proc = this->processes.emplace(_p.pUuid, Process{_now, {}}).first;
      proc->second.kept.insert(_p.key);
      this->kept.emplace(full, std::string(_data, _size));
      this->keptBytes += _size;
    }

    //////////////////////////////////////////////////
    void RelayCore::ForgetProcess(const std::string &_pUuid)
    {
      auto proc = this->processes.find(_pUuid);
      if (proc == this->processes.end())
        return;
      const std::string prefix = _pUuid + std::string(1, '\0');
      // kept, keptBytes and the process's set describe the same advertisements, so the bytes are
      // taken off along with each one and the set goes last, with its process.
      for (const auto &key : proc->second.kept)
      {
        auto it = this->kept.find(prefix + key);
        if (it == this->kept.end())
          continue;
        this->keptBytes -= it->second.size();
        this->kept.erase(it);
      }
      this->processes.erase(proc);
    }

    //////////////////////////////////////////////////
    void RelayCore::Expire(Clock::time_point _now)
    {
      const auto silence = std::chrono::milliseconds(this->limits.silenceMs);
      for (auto it = this->clients.begin(); it != this->clients.end();)
      {
        // Silence of exactly silenceMs is still tolerated: with 3000, a client last heard 3000 ms
        // ago stays and one at 3001 ms goes. The silent counter covers clients, not the processes
        // below.
        if (_now - it->second.last > silence)
        {
          ++this->counters.silent;
          it = this->clients.erase(it);
        }
        else
          ++it;
      }
      // Names are collected first because ForgetProcess erases from processes, which would
      // invalidate the iterator of a loop over that map.
      std::vector<std::string> gone;
      for (const auto &p : this->processes)
      {
        if (_now - p.second.last > silence)
          gone.push_back(p.first);
      }
      for (const auto &pUuid : gone)
        this->ForgetProcess(pUuid);
    }

    //////////////////////////////////////////////////
    void RelayCore::AddOwnSender(const RelayEndpoint &_endpoint)
    {
      // Matched by address text and port, so the address must be spelled as FromMulticast will
      // receive it.
      this->ownSenders.insert(_endpoint);
    }

    //////////////////////////////////////////////////
    size_t RelayCore::ClientCount() const
    {
      return this->clients.size();
    }

    //////////////////////////////////////////////////
    size_t RelayCore::KeptCount() const
    {
      return this->kept.size();
    }

    //////////////////////////////////////////////////
    size_t RelayCore::ProcessCount() const
    {
      return this->processes.size();
    }

    //////////////////////////////////////////////////
    const RelayCounters &RelayCore::Counters() const
    {
      return this->counters;
    }

    //////////////////////////////////////////////////
    const RelayLimits &RelayCore::Limits() const
    {
      return this->limits;
    }

    //////////////////////////////////////////////////
    std::string RelayCore::StatusText() const
    {
      std::ostringstream out;
      // ParseStatus splits at blanks and '=', so names and values may hold neither. The fixed text
      // takes 44 bytes and four numbers of up to 20 digits take 80: 124 in all, which fits the
      // shortest query of 128. A further field could be cut off by FromClient.
      out << StatusAnswer << " clients=" << this->clients.size()
          << " processes=" << this->processes.size()
          << " kept=" << this->kept.size()
          << " dropped=" << this->counters.Dropped();
      return out.str();
    }

    //////////////////////////////////////////////////
    bool RelayCore::IsStatusQuery(const char *_data, size_t _size)
    {
      return _size >= StatusQuerySize && StartsWith(_data, _size, StatusQuery);
    }

    //////////////////////////////////////////////////
    std::string RelayCore::MakeStatusQuery()
    {
      std::string q(StatusQuery);
      // The 9 bytes of the word are followed by 119 NULs, as the bare word would be too short for
      // IsStatusQuery.
      q.resize(StatusQuerySize, '\0');
      return q;
    }

    //////////////////////////////////////////////////
    bool RelayCore::ParseStatus(const char *_data, size_t _size,
      std::map<std::string, std::string> &_fields)
    {
      if (!StartsWith(_data, _size, StatusAnswer))
        return false;
      std::string text(_data, _size);
      // Cuts zero padding, which the stream below would not treat as blank and would leave
      // attached to the last value.
      const auto nul = text.find('\0');
      if (nul != std::string::npos)
        text.resize(nul);
      std::istringstream in(text.substr(std::strlen(StatusAnswer)));
      std::string word;
      while (in >> word)
      {
        // "clients=3" becomes "clients" -> "3"; a word without '=' is skipped. A repeated name
        // takes its last value, and entries already in _fields under other names remain.
        const auto eq = word.find('=');
        if (eq != std::string::npos)
          _fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
      return true;
    }
  }
}
