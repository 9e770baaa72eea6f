#include "ost_types.hh"

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>

#include "ArgParser.hh"
#include "zvCommand.pb.h"
#include "zvDevice.pb.h"
#include "zvSensor.pb.h"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      namespace
      {
        using google::protobuf::Message;

        /// Keeps the first complaint of the .proto importer as
        /// "FILE:LINE:COLUMN: message".
        class ImportErrors
          : public google::protobuf::compiler::MultiFileErrorCollector
        {
          public: void AddError(const std::string &_file, int _line,
            int _column, const std::string &_message) override
          {
            if (!this->first.empty())
              return;
            this->first = _file;
            // A line of -1: the complaint is about the file as a whole.
            if (_line >= 0)
            {
              this->first += ":" + std::to_string(_line + 1) + ":" +
                std::to_string(_column + 1);
            }
            this->first += ": " + _message;
          }

          public: std::string first;
        };

        /// Keeps the first complaint of the text-format parser as
        /// "LINE:COLUMN: message".
        class TextErrors : public google::protobuf::io::ErrorCollector
        {
          public: void AddError(int _line, int _column,
            const std::string &_message) override
          {
            if (!this->first.empty())
              return;
            // A line of -1: the complaint is about the text as a whole
            // (a required field missing).
            if (_line >= 0)
            {
              this->first = std::to_string(_line + 1) + ":" +
                std::to_string(_column + 1) + ": ";
            }
            this->first += _message;
          }

          public: void AddWarning(int, int, const std::string &) override
          {
          }

          public: std::string first;
        };

        /// The types of one run: the generated ones, then those of the
        /// --proto files. Lives as long as the program (its messages refer
        /// to its descriptors).
        class Types
        {
          /// \brief Import one .proto file (its imports are looked for
          /// beside it and among the system's include folders). An empty
          /// string, or why not.
          public: std::string Import(const std::string &_path)
          {
            // The importer would say "File not found." in its own words
            // only after protobuf's log line; look first.
            if (!std::ifstream(_path))
              return "cannot read " + _path;
            if (!this->importer)
            {
              this->tree.MapPath("", "/usr/include");
              this->importer.reset(new google::protobuf::compiler::Importer(
                &this->tree, &this->errors));
            }
            const size_t slash = _path.rfind('/');
            const std::string dir = slash == std::string::npos ? "." :
              _path.substr(0, slash + 1);
            const std::string file = slash == std::string::npos ? _path :
              _path.substr(slash + 1);
            this->tree.MapPath("", dir);
            this->errors.first.clear();
            if (!this->importer->Import(file))
            {
              return this->errors.first.empty() ? "cannot import " + _path :
                this->errors.first;
            }
            return "";
          }

          public: const Message *Prototype(const std::string &_type)
          {
            // The device's generated types are linked in only if something
            // refers to them; this does.
            zarvo::comm::msgs::zvCommand::descriptor();
            zarvo::comm::msgs::zvDevice::descriptor();
            zarvo::comm::msgs::zvSensor::descriptor();
            const auto *desc = google::protobuf::DescriptorPool::
              generated_pool()->FindMessageTypeByName(_type);
            if (desc)
            {
              return google::protobuf::MessageFactory::generated_factory()
                ->GetPrototype(desc);
            }
            if (this->importer)
            {
              desc = this->importer->pool()->FindMessageTypeByName(_type);
              if (desc)
                return this->dynamic.GetPrototype(desc);
            }
            return nullptr;
          }

          private: google::protobuf::compiler::DiskSourceTree tree;
          private: ImportErrors errors;
          private: std::unique_ptr<google::protobuf::compiler::Importer>
            importer;
          private: google::protobuf::DynamicMessageFactory dynamic;
        };

        Types &KnownTypes()
        {
          static Types *types = new Types();
          return *types;
        }
      }

      //////////////////////////////////////////////////
      void ProtoOption(cli::ArgParser &_p)
      {
        _p.Checked("--proto", "FILE", "also know the message types of this "
          ".proto file (repeatable)",
          [](const std::string &_v) { return KnownTypes().Import(_v); });
      }

      //////////////////////////////////////////////////
      std::unique_ptr<Message> NewMessage(const std::string &_type,
        std::string &_why)
      {
        const Message *prototype = KnownTypes().Prototype(_type);
        if (!prototype)
        {
          _why = "unknown message type [" + _type + "]";
          return nullptr;
        }
        return std::unique_ptr<Message>(prototype->New());
      }

      //////////////////////////////////////////////////
      std::unique_ptr<Message> FromText(const std::string &_type,
        const std::string &_text, std::string &_why)
      {
        auto msg = NewMessage(_type, _why);
        if (!msg)
          return nullptr;
        TextErrors errors;
        google::protobuf::TextFormat::Parser parser;
        parser.RecordErrorsTo(&errors);
        if (!parser.ParseFromString(_text, msg.get()))
        {
          _why = "[" + _text + "] is not a " + _type + " in text format" +
            (errors.first.empty() ? "" : ": " + errors.first);
          return nullptr;
        }
        return msg;
      }

      //////////////////////////////////////////////////
      std::string ToText(const Message &_msg)
      {
        std::string text;
        google::protobuf::TextFormat::PrintToString(_msg, &text);
        return text;
      }

      //////////////////////////////////////////////////
      std::string ToJson(const Message &_msg)
      {
        std::string json;
        google::protobuf::util::JsonPrintOptions options;
        options.preserve_proto_field_names = true;
        google::protobuf::util::MessageToJsonString(_msg, &json, options);
        return json;
      }
    }
  }
}
