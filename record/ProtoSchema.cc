// FileDescriptorSet schemas (ProtoSchema.hh).
#include "ProtoSchema.hh"

#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <set>
#include <vector>

namespace zarvo
{
  namespace record
  {
    const char *const kProtobuf = "protobuf";

    namespace
    {
      /// \brief Add _file's imports, then _file, to _set, each once.
      void AddFile(const google::protobuf::FileDescriptor *_file,
        std::set<std::string> &_seen, google::protobuf::FileDescriptorSet &_set)
      {
        // The name goes in before the imports are visited, so a file that two others import is
        // added once, at its first visit.
        if (!_seen.insert(_file->name()).second)
          return;
        for (int i = 0; i < _file->dependency_count(); ++i)
          AddFile(_file->dependency(i), _seen, _set);
        // Copying after the loop puts imports ahead of the file that needs them. SchemaTypes::New
        // builds files in this stored order, and a pool resolves an import only against files
        // already built in it.
        _file->CopyTo(_set.add_file());
      }
    }

    //////////////////////////////////////////////////
    std::string FileDescriptorSetOf(const google::protobuf::Descriptor *_type)
    {
      google::protobuf::FileDescriptorSet set;
      std::set<std::string> seen;
      AddFile(_type->file(), seen, set);
      return set.SerializeAsString();
    }

    // Members are destroyed in reverse order, so the factory, whose prototypes refer to
    // descriptors in the pools, must stay declared after them.
    struct SchemaTypes::Private
    {
      /// \brief One pool per schema, by its bytes.
      std::map<std::string, std::unique_ptr<google::protobuf::DescriptorPool>> pools;
      google::protobuf::DescriptorPool opaquePool;
      google::protobuf::DynamicMessageFactory factory;
    };

    //////////////////////////////////////////////////
    SchemaTypes::SchemaTypes() : p(new Private)
    {
    }

    //////////////////////////////////////////////////
    SchemaTypes::~SchemaTypes() = default;

    //////////////////////////////////////////////////
    std::unique_ptr<google::protobuf::Message> SchemaTypes::New(
      const std::string &_name, const std::string &_data)
    {
      // Schemas with identical bytes share a pool, so only the first call parses them. Bytes that
      // fail to parse leave a null entry here, and the next call with them tries again.
      auto &pool = this->p->pools[_data];
      if (!pool)
      {
        google::protobuf::FileDescriptorSet set;
        if (!set.ParseFromString(_data))
          return nullptr;
        pool.reset(new google::protobuf::DescriptorPool());
        for (const auto &file : set.file())
        {
          // A file that does not build leaves its types out; the lookup
          // below then fails.
          pool->BuildFile(file);
        }
      }
      const auto *type = pool->FindMessageTypeByName(_name);
      if (!type)
        return nullptr;
      // The factory keeps ownership of the prototype and returns the same one for the same
      // descriptor; the caller owns only the fresh instance made from it.
      const auto *prototype = this->p->factory.GetPrototype(type);
      return std::unique_ptr<google::protobuf::Message>(prototype->New());
    }

    //////////////////////////////////////////////////
    std::unique_ptr<google::protobuf::Message> SchemaTypes::NewOpaque()
    {
      const auto *type = this->p->opaquePool.FindMessageTypeByName(
        "zarvo.record.Opaque");
      // The type is built on the first call; later calls find it in the pool.
      if (!type)
      {
        google::protobuf::FileDescriptorProto file;
        file.set_name("zarvo/record/opaque.proto");
        file.set_package("zarvo.record");
        file.add_message_type()->set_name("Opaque");
        this->p->opaquePool.BuildFile(file);
        type = this->p->opaquePool.FindMessageTypeByName("zarvo.record.Opaque");
      }
      const auto *prototype = this->p->factory.GetPrototype(type);
      return std::unique_ptr<google::protobuf::Message>(prototype->New());
    }
  }
}
