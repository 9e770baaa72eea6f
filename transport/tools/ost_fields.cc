/*
 * Resolves a dotted path such as "a.b[2].c" against a protobuf message type and prints what it
 * finds there as text, JSON or CSV. Parse turns the path into steps, each a field descriptor with
 * an index, and the printing methods replay those steps on a message through reflection. Parent
 * walks all steps but the last, and the caller then formats the last field itself. Parse has to
 * succeed first, because the walk relies on the checks it makes. An empty path leaves no steps and
 * stands for the whole message.
 */
#include "ost_fields.hh"

#include <google/protobuf/text_format.h>

#include <cmath>
#include <cstdlib>

#include "Json.hh"
#include "ost_types.hh"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      namespace
      {
        using google::protobuf::FieldDescriptor;
        using google::protobuf::Message;
        using google::protobuf::Reflection;

        /// One element (or the single value, _index -1 on a field that is
        /// not repeated) in text format; a message on one line when
        /// _oneLine ("{minimum: -1 maximum: 1}"), as a list shows it.
        std::string ValueText(const Message &_msg, const FieldDescriptor *_f,
          int _index, bool _oneLine = true)
        {
          std::string out;
          if (_f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
          {
            const Reflection *r = _msg.GetReflection();
            const Message &sub = _index < 0 ? r->GetMessage(_msg, _f) :
              r->GetRepeatedMessage(_msg, _f, _index);
            if (!_oneLine)
              return ToText(sub);
            // Single-line mode can end its output with a space, which is trimmed so the closing
            // brace follows the last value directly. A message with nothing to print gives "{}".
            google::protobuf::TextFormat::Printer printer;
            printer.SetSingleLineMode(true);
            printer.PrintToString(sub, &out);
            while (!out.empty() && out.back() == ' ')
              out.pop_back();
            return "{" + out + "}";
          }
          google::protobuf::TextFormat::PrintFieldValueToString(_msg, _f,
            _index, &out);
          return out;
        }

        // _v only decides whether the value is finite; the digits come from _text. A float arrives
        // here widened to double, and printing that would show 0.1f as 0.10000000149011612, while
        // the text form keeps "0.1".
        std::string JsonNumber(double _v, const std::string &_text)
        {
          // JSON has no NaN or infinity; protobuf's JSON spells them so.
          if (std::isnan(_v))
            return "\"NaN\"";
          if (std::isinf(_v))
            return _v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
          return _text;
        }

        // As in ValueText, an _index of -1 means a field that is not repeated. Reflection has
        // separate getters for single and repeated fields and for each C++ type, so calling one
        // that doesn't match the field is a fatal error.
        std::string ValueJson(const Message &_msg, const FieldDescriptor *_f,
          int _index)
        {
          const Reflection *r = _msg.GetReflection();
          const bool rep = _index >= 0;
          switch (_f->cpp_type())
          {
            case FieldDescriptor::CPPTYPE_MESSAGE:
              return ToJson(rep ? r->GetRepeatedMessage(_msg, _f, _index) :
                r->GetMessage(_msg, _f));
            case FieldDescriptor::CPPTYPE_STRING:
              // Strings and enum names go through JsonString because a JSON value needs its own
              // quoting and escaping, which differ from those of text format.
              return cli::JsonString(rep ?
                r->GetRepeatedString(_msg, _f, _index) :
                r->GetString(_msg, _f));
            case FieldDescriptor::CPPTYPE_ENUM:
              return cli::JsonString(rep ?
                r->GetRepeatedEnum(_msg, _f, _index)->name() :
                r->GetEnum(_msg, _f)->name());
            case FieldDescriptor::CPPTYPE_FLOAT:
              return JsonNumber(rep ? r->GetRepeatedFloat(_msg, _f, _index) :
                r->GetFloat(_msg, _f), ValueText(_msg, _f, _index));
            case FieldDescriptor::CPPTYPE_DOUBLE:
              return JsonNumber(rep ? r->GetRepeatedDouble(_msg, _f, _index) :
                r->GetDouble(_msg, _f), ValueText(_msg, _f, _index));
            default:
              // Integers and booleans read the same in both forms.
              return ValueText(_msg, _f, _index);
          }
        }

        // Walks the fields depth first in declaration order and appends each scalar to _out, so
        // {x: 1, p: {y: 2, z: 3}} adds "1,2,3". A comma is written only when _out already holds
        // something. Unset single fields still add their default values, while an empty repeated
        // field adds nothing, so the column count follows the lengths of the repeated fields.
        void Flatten(const Message &_msg, std::string &_out)
        {
          const Reflection *r = _msg.GetReflection();
          const auto *type = _msg.GetDescriptor();
          for (int i = 0; i < type->field_count(); ++i)
          {
            const FieldDescriptor *f = type->field(i);
            const bool msg = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
            if (f->is_repeated())
            {
              for (int k = 0; k < r->FieldSize(_msg, f); ++k)
              {
                if (msg)
                  Flatten(r->GetRepeatedMessage(_msg, f, k), _out);
                else
                  _out += (_out.empty() ? "" : ",") + ValueText(_msg, f, k);
              }
            }
            else if (msg)
              Flatten(r->GetMessage(_msg, f), _out);
            else
              _out += (_out.empty() ? "" : ",") + ValueText(_msg, f, -1);
          }
        }
      }

      //////////////////////////////////////////////////
      std::string FieldPath::Parse(const std::string &_path,
        const google::protobuf::Descriptor *_type)
      {
        // Returns an empty string on success and a message for the user on failure. Clearing first
        // lets one object parse several paths. After a failure the steps before the bad part are
        // still stored, so check the result before printing.
        this->steps.clear();
        if (_path.empty())
          return "";
        const google::protobuf::Descriptor *type = _type;
        size_t at = 0;
        // The test is <= so that a trailing dot is caught: for "a." the second round starts at the
        // end of the path with an empty name, which is then refused. After the last name, at
        // becomes size + 1 and the loop ends.
        while (at <= _path.size())
        {
          size_t dot = _path.find('.', at);
          if (dot == std::string::npos)
            dot = _path.size();
          std::string name = _path.substr(at, dot - at);
          int index = -1;
          const size_t open = name.find('[');
          if (open != std::string::npos)
          {
            // Takes what lies between the bracket and the last character: for "a[12]", open is 1
            // and the size 5, so two characters are read, "12". For "a[1]b" it reads "1]", and
            // strtol stopping at the bracket makes the check below fail.
            const std::string digits = name.substr(open + 1,
              name.size() - open - 2);
            char *end = nullptr;
            const long n = std::strtol(digits.c_str(), &end, 10);
            // The upper bound keeps the cast to int in range; a number too big for long is clamped
            // by strtol to LONG_MAX and fails here as well.
            if (name.back() != ']' || digits.empty() || *end != '\0' ||
                n < 0 || n > 1000000000)
              return "bad index in [" + name + "]";
            index = static_cast<int>(n);
            name = name.substr(0, open);
          }
          // type is null once the previous step was not a message, so at least one step exists and
          // back() is valid.
          if (!type)
          {
            return "[" + this->steps.back().field->name() + "] has no "
              "fields";
          }
          const FieldDescriptor *f = type->FindFieldByName(name);
          if (!f)
            return "no field [" + name + "] in " + type->full_name();
          if (index >= 0 && !f->is_repeated())
            return "[" + name + "] is not a repeated field";
          // Only the last step may name a repeated field without an index, and it then means the
          // whole list. Parent depends on this: a step before the last with index -1 is never
          // repeated.
          if (f->is_repeated() && index < 0 && dot < _path.size())
          {
            return "[" + name + "] is repeated: give an index to go into "
              "one element";
          }
          this->steps.push_back({f, index});
          type = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ?
            f->message_type() : nullptr;
          at = dot + 1;
        }
        return "";
      }

      //////////////////////////////////////////////////
      const Message *FieldPath::Parent(const Message &_msg) const
      {
        // For "a.b[2].c" this follows a and b[2] and returns the message that holds c. Path
        // indexes are checked here, since Parse knows only the type and not the list lengths; null
        // means an element is not there. The result points to data owned by _msg or to a default
        // instance, so it must not outlive _msg.
        const Message *m = &_msg;
        // Written as i + 1 < size because size() - 1 would wrap around for an empty list of steps.
        for (size_t i = 0; i + 1 < this->steps.size(); ++i)
        {
          const Step &s = this->steps[i];
          const Reflection *r = m->GetReflection();
          if (s.index < 0)
            m = &r->GetMessage(*m, s.field);
          else if (s.index < r->FieldSize(*m, s.field))
            m = &r->GetRepeatedMessage(*m, s.field, s.index);
          else
            return nullptr;
        }
        return m;
      }

      //////////////////////////////////////////////////
      std::string FieldPath::Text(const Message &_msg) const
      {
        // This has to come before steps.back(), which is undefined on an empty vector.
        if (this->steps.empty())
          return ToText(_msg);
        const Message *m = this->Parent(_msg);
        const Step &last = this->steps.back();
        if (!m)
          return "(none)";
        const int size = last.field->is_repeated() ?
          m->GetReflection()->FieldSize(*m, last.field) : 0;
        // A value shown alone passes false, so a message is printed over several lines; list
        // elements below keep the one-line default.
        if (!last.field->is_repeated())
          return ValueText(*m, last.field, -1, false);
        if (last.index >= 0)
        {
          return last.index < size ?
            ValueText(*m, last.field, last.index, false) : "(none)";
        }
        // An empty repeated field gives "[]", unlike an index past the end, which gives "(none)".
        std::string out = "[";
        for (int k = 0; k < size; ++k)
          out += (k ? ", " : "") + ValueText(*m, last.field, k);
        return out + "]";
      }

      //////////////////////////////////////////////////
      std::string FieldPath::Json(const Message &_msg) const
      {
        if (this->steps.empty())
          return ToJson(_msg);
        const Message *m = this->Parent(_msg);
        const Step &last = this->steps.back();
        // JSON output must stay parseable, so an absent element is null here and not "(none)".
        if (!m)
          return "null";
        if (!last.field->is_repeated())
          return ValueJson(*m, last.field, -1);
        const int size = m->GetReflection()->FieldSize(*m, last.field);
        if (last.index >= 0)
        {
          return last.index < size ? ValueJson(*m, last.field, last.index) :
            "null";
        }
        std::string out = "[";
        for (int k = 0; k < size; ++k)
          out += (k ? "," : "") + ValueJson(*m, last.field, k);
        return out + "]";
      }

      //////////////////////////////////////////////////
      std::string FieldPath::Csv(const Message &_msg) const
      {
        // An absent element gives an empty string, the same as an empty list.
        std::string out;
        if (this->steps.empty())
        {
          Flatten(_msg, out);
          return out;
        }
        const Message *m = this->Parent(_msg);
        if (!m)
          return out;
        const Step &last = this->steps.back();
        const Reflection *r = m->GetReflection();
        const bool msg =
          last.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        const int size = last.field->is_repeated() ?
          r->FieldSize(*m, last.field) : 0;
        // Appends one value, or all the scalars of one message, to out. A message is flattened
        // into its own string first, so that one without any values adds no stray comma: "1"
        // followed by an empty part stays "1", and by "2,3" becomes "1,2,3".
        auto one = [&](int _k)
        {
          if (msg)
          {
            std::string part;
            Flatten(_k < 0 ? r->GetMessage(*m, last.field) :
              r->GetRepeatedMessage(*m, last.field, _k), part);
            out += (out.empty() || part.empty() ? "" : ",") + part;
          }
          else
            out += (out.empty() ? "" : ",") + ValueText(*m, last.field, _k);
        };
        if (!last.field->is_repeated())
          one(-1);
        else if (last.index >= 0)
        {
          if (last.index < size)
            one(last.index);
        }
        else
        {
          for (int k = 0; k < size; ++k)
            one(k);
        }
        return out;
      }
    }
  }
}
