/*
 * Validates names and builds the fully qualified form "@partition@topic", from which the partition
 * can be stripped again. Because valid parts contain no '@', that character can serve as the
 * separator. Partition "p", an empty namespace and topic "t" give "@/p@/t".
 */
#include "ostrand/transport/TopicUtils.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    bool NameIsValid(const std::string &_name)
    {
      if (_name == "/")
        return false;
      return _name.find('~') == std::string::npos &&
             _name.find(' ') == std::string::npos &&
             _name.find("//") == std::string::npos &&
             _name.find('@') == std::string::npos;
    }

    //////////////////////////////////////////////////
    bool TopicIsValid(const std::string &_topic)
    {
      return !_topic.empty() && NameIsValid(_topic);
    }

    //////////////////////////////////////////////////
    bool FullyQualifiedName(const std::string &_partition,
      const std::string &_ns, const std::string &_topic, std::string &_name)
    {
      // The checks look at the inputs before any normalisation.
      if (!NameIsValid(_partition) || !NameIsValid(_ns) ||
          !TopicIsValid(_topic))
      {
        return false;
      }

      std::string p = _partition;
      std::string n = _ns;
      std::string t = _topic;

      if (!p.empty() && p.front() != '/')
        p.insert(0, 1, '/');
      if (!p.empty() && p.back() == '/')
        p.pop_back();

      // This must come before the test of front(): an empty namespace becomes "/" here, so front()
      // is never called on an empty string.
      if (n.empty() || n.back() != '/')
        n.push_back('/');
      if (n.front() != '/')
        n.insert(0, 1, '/');

      if (!t.empty() && t.back() == '/')
        t.pop_back();

      // A relative topic goes under the namespace; an absolute one ignores
      // it.
      std::string name = (t.empty() || t.front() != '/') ? n + t : t;
      // The 2 stands for the two '@' separators. On failure _name is left unchanged.
      if (p.size() + name.size() + 2 > MaxFullyQualifiedNameLength)
        return false;
      _name = "@" + p + "@" + name;
      return true;
    }

    //////////////////////////////////////////////////
    std::string StripPartition(const std::string &_name)
    {
      // The last '@' is the separator before the topic, so "@/p@/t" gives "/t"; a name without one
      // comes back whole.
      const auto pos = _name.rfind('@');
      return pos == std::string::npos ? _name : _name.substr(pos + 1);
    }
  }
}
