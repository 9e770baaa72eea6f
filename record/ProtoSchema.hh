// The protobuf side of a recording: a message type's schema as MCAP's
// protobuf encoding stores it (a serialized FileDescriptorSet holding the
// type's file and every file it imports), and the way back from such a
// schema to message types.
#ifndef ZARVO_RECORD_PROTOSCHEMA_HH_
#define ZARVO_RECORD_PROTOSCHEMA_HH_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace zarvo
{
  namespace record
  {
    /// \brief The schema encoding and message encoding of protobuf
    /// channels.
    extern const char *const kProtobuf;

    /// \brief The serialized FileDescriptorSet of _type's file and of the
    /// files it imports, imports first.
    std::string FileDescriptorSetOf(const google::protobuf::Descriptor *_type);

    /// \brief Message types rebuilt from schemas: each schema's files go
    /// into one pool of its own, so two schemas may hold different
    /// versions of one file.
    class SchemaTypes
    {
      public: SchemaTypes();
      public: ~SchemaTypes();

      /// \brief A new empty message of type _name from the
      /// FileDescriptorSet _data, or null when _data does not parse or
      /// lacks the type. The message lives as long as this object.
      public: std::unique_ptr<google::protobuf::Message> New(
        const std::string &_name, const std::string &_data);

      /// \brief A message type without fields: parsing any bytes into it
      /// keeps them all as unknown fields, and serializing it gives them
      /// back as they were.
      public: std::unique_ptr<google::protobuf::Message> NewOpaque();

      private: struct Private;
      private: std::unique_ptr<Private> p;
    };
  }
}
#endif
