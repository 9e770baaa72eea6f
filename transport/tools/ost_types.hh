// The message types ost knows, and messages in text and JSON form. Types
// are protobuf full names (zarvo.comm.msgs.zvSensor), looked up among the
// generated types linked into the program, then in the .proto files given
// with --proto. Every complaint of protobuf's parsers comes back as one
// reason for the caller to report, never as protobuf's own log line.
#ifndef OSTRAND_TRANSPORT_TOOLS_OST_TYPES_HH_
#define OSTRAND_TRANSPORT_TOOLS_OST_TYPES_HH_

#include <memory>
#include <string>

#include <google/protobuf/message.h>

namespace ostrand
{
  namespace cli
  {
    class ArgParser;
  }

  namespace transport
  {
    namespace tools
    {
      /// \brief The --proto option ("also know the types of this file",
      /// repeatable) of a verb that names types; a file that cannot be read
      /// or does not parse refuses the command line with the first reason.
      void ProtoOption(cli::ArgParser &_p);

      /// \brief A new empty message of the named type, or null with
      /// _why = "unknown message type [NAME]".
      std::unique_ptr<google::protobuf::Message> NewMessage(
        const std::string &_type, std::string &_why);

      /// \brief _text (protobuf text format) parsed into a new message of
      /// the named type, or null with _why set: the unknown type, or where
      /// and why the text does not parse ("1:9: Message type ... has no
      /// field named ...").
      std::unique_ptr<google::protobuf::Message> FromText(
        const std::string &_type, const std::string &_text,
        std::string &_why);

      /// \brief _msg in protobuf text format (one field a line).
      std::string ToText(const google::protobuf::Message &_msg);

      /// \brief _msg as one line of JSON, field names as in the .proto file.
      std::string ToJson(const google::protobuf::Message &_msg);
    }
  }
}
#endif
