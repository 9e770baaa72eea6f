// One field of a message, named by a path, and a message's values as one
// line of comma-separated values: what ost topic echo --field and --csv
// print.
//   PATH: field names joined by '.', each optionally with an index into a
//   repeated field: "motor_pos", "motor_pos[3]", "pose.position.x". A
//   repeated field without an index stands for all its elements and ends
//   the path.
#ifndef OSTRAND_TRANSPORT_TOOLS_OST_FIELDS_HH_
#define OSTRAND_TRANSPORT_TOOLS_OST_FIELDS_HH_

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      /// \brief A path checked against one message type. The empty path
      /// stands for the whole message.
      class FieldPath
      {
        /// \brief Check _path against _type. Returns an empty string, or
        /// why the path does not name a field of the type ("no field
        /// [motor_poss] in zarvo.comm.msgs.zvSensor").
        public: std::string Parse(const std::string &_path,
          const google::protobuf::Descriptor *_type);

        /// \brief What the path names in _msg, in text format: a scalar as
        /// its value, a message in text format, all elements of a repeated
        /// field as "[a, b, c]". An index past the end gives "(none)".
        public: std::string Text(const google::protobuf::Message &_msg) const;

        /// \brief The same as a JSON value (a message as protobuf's JSON, a
        /// repeated field as an array, an index past the end as null).
        public: std::string Json(const google::protobuf::Message &_msg) const;

        /// \brief Every scalar under what the path names, in declaration
        /// order (repeated fields element by element, nested messages
        /// flattened), joined by ','. Strings are quoted as in text format.
        public: std::string Csv(const google::protobuf::Message &_msg) const;

        private: struct Step
        {
          const google::protobuf::FieldDescriptor *field;
          /// -1: no index (all elements of a repeated field).
          int index;
        };

        /// \brief Walk all steps but the last; null when a message on the
        /// way is an index past the end.
        private: const google::protobuf::Message *Parent(
          const google::protobuf::Message &_msg) const;

        private: std::vector<Step> steps;
      };
    }
  }
}
#endif
