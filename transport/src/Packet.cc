/*
 * Turns the discovery messages into bytes and back: a header, then a body of topic, addresses and
 * type names, with every integer little-endian and every string preceded by a 64-bit byte count.
 * Pack goes from the outside in, the header first and then each layer at the offset the previous
 * layer returned, so a buffer of PackedSize() bytes must be ready beforehand. Header::Unpack reads
 * the header alone, and UnpackBody expects a pointer to the first byte after it. Unpacking fills
 * local variables and assigns the members only once all reads have succeeded. Packing and
 * unpacking report failure by returning 0, which no successful call returns.
 */
#include "ostrand/transport/Packet.hh"

#include <cstdint>
#include <limits>

namespace ostrand
{
  namespace transport
  {
    // The stream operator for Header uses the type byte as an index into this table, so the order
    // of the names must follow the numbering of the types: type 1 prints ADVERTISE and type 10
    // prints END_CONNECTION. A new type needs its name at the matching position.
    const std::vector<std::string> MessageTypeNames =
    {
      "UNINITIALIZED", "ADVERTISE", "SUBSCRIBE", "UNADVERTISE", "HEARTBEAT",
      "BYE", "ADV_SRV", "SUB_SRV", "UNADVERTISE_SRV", "NEW_CONNECTION",
      "END_CONNECTION"
    };

    namespace
    {
      /// \brief Reads little-endian fields from a byte range of known size.
      /// Every read checks what remains first, and the position only moves
      /// over bytes that were read, so no pointer past the range is ever
      /// formed, even when the size given is SIZE_MAX.
      class Reader
      {
        public: Reader(const char *_data, size_t _size)
          : data(_data), left(_size)
        {
        }

        public: bool U8(uint8_t &_v)
        {
          if (this->left < 1)
            return false;
          _v = static_cast<uint8_t>(this->data[0]);
          this->Skip(1);
          return true;
        }

        public: bool U16(uint16_t &_v)
        {
          // Left unset on purpose: Uint writes it only when it succeeds, and a failed read returns
          // before it is used.
          uint64_t v;
          if (!this->Uint(2, v))
            return false;
          _v = static_cast<uint16_t>(v);
          return true;
        }

        /// \brief A 64-bit byte count, then that many bytes. Fails when the
        /// count exceeds what remains; the comparison is done on the count
        /// itself, so no sum can wrap around.
        public: bool Str(std::string &_v)
        {
          // When the count can be read but the bytes after it fall short, the position stays eight
          // bytes further on. A Reader is therefore not to be used again after a failure, and the
          // callers here give up at the first false.
          uint64_t len;
          if (!this->Uint(8, len))
            return false;
          // The first test also makes the cast below lossless, since a count no greater than a
          // size_t fits in one. The second keeps assign from throwing std::length_error on a huge
          // count when the range was given as unbounded.
          if (len > this->left || len > _v.max_size())
            return false;
          const size_t n = static_cast<size_t>(len);
          _v.assign(this->data, n);
          this->Skip(n);
          return true;
        }

        /// \brief Bytes read so far.
        public: size_t Consumed() const
        {
          return this->used;
        }

        private: bool Uint(size_t _bytes, uint64_t &_v)
        {
          // Checked for the whole field before its first byte is touched, so a field is either
          // read completely or not at all.
          if (this->left < _bytes)
            return false;
          uint64_t v = 0;
          for (size_t i = 0; i < _bytes; ++i)
          {
            // The lowest byte comes first: bytes 0x34 0x12 give 0x34 | 0x1200 = 0x1234, whatever
            // the byte order or alignment rules of the host. The cast to unsigned char has to come
            // first, because where char is signed a byte such as 0x80 would be sign-extended and
            // set all the higher bits.
            v |= static_cast<uint64_t>(
              static_cast<unsigned char>(this->data[i])) << (8 * i);
          }
          _v = v;
          this->Skip(_bytes);
          return true;
        }

        private: void Skip(size_t _n)
        {
          // The three values move together, so used + left stays equal to the size given to the
          // constructor. Callers check left before coming here, as the subtraction would otherwise
          // wrap around.
          this->data += _n;
          this->left -= _n;
          this->used += _n;
        }

        private: const char *data;
        private: size_t left;
        private: size_t used = 0;
      };

      /// \brief Writes little-endian fields into a buffer the caller sized.
      class Writer
      {
        public: explicit Writer(char *_data)
          : data(_data)
        {
        }

        public: void U8(uint8_t _v)
        {
          this->Uint(_v, 1);
        }

        public: void U16(uint16_t _v)
        {
          this->Uint(_v, 2);
        }

        public: void Str(const std::string &_v)
        {
          // The count is written even for an empty string, which then takes exactly eight zero
          // bytes. No terminator follows, and zero bytes inside the string survive because the
          // count alone marks its end.
          this->Uint(static_cast<uint64_t>(_v.size()), 8);
          for (char c : _v)
            *this->data++ = c;
        }

        private: void Uint(uint64_t _v, size_t _bytes)
        {
          // Mirror of Reader::Uint: 0x1234 in two bytes goes out as 0x34 0x12. Nothing here knows
          // where the buffer ends, so the room must have been reckoned with PackedSize()
          // beforehand.
          for (size_t i = 0; i < _bytes; ++i)
            *this->data++ = static_cast<char>((_v >> (8 * i)) & 0xff);
        }

        private: char *data;
      };

      /// \brief The fields of an AdvertiseBase body, read as a unit so that
      /// a failed read leaves the object as it was.
      struct BaseFields
      {
        std::string topic;
        std::string addr;
        std::string ctrl;
        std::string nUuid;
        Scope scope = Scope::All;
      };

      bool ReadBase(Reader &_r, BaseFields &_f)
      {
        uint8_t scope;
        // The order matches the writes in AdvertiseBase::Pack and must change together with them.
        // Evaluation stops at the first failed read, which leaves _f partly filled, so callers
        // discard it on false.
        if (!_r.Str(_f.topic) || !_r.Str(_f.addr) || !_r.Str(_f.ctrl) ||
            !_r.Str(_f.nUuid) || !_r.U8(scope))
        {
          return false;
        }
        // Any byte is kept: unknown scopes print and behave as "All".
        _f.scope = static_cast<Scope>(scope);
        return true;
      }

      // Size passed on by the UnpackBody and Unpack overloads that take no size. With it the
      // checks against the remaining bytes cannot notice the real end of the buffer, so those
      // overloads require the caller to know that a complete message is there.
      const size_t kUnbounded = std::numeric_limits<size_t>::max();
    }

    //////////////////////////////////////////////////
    Header::Header(const uint16_t _version, const std::string &_pUuid,
      const uint8_t _type, const uint16_t _flags)
      : version(_version), pUuid(_pUuid), type(_type), flags(_flags)
    {
    }

    uint16_t Header::Version() const { return this->version; }
    std::string Header::PUuid() const { return this->pUuid; }
    uint8_t Header::Type() const { return this->type; }
    uint16_t Header::Flags() const { return this->flags; }
    // The setters accept any value, empty or zero included. Completeness is judged only when the
    // header is packed.
    void Header::Version(const uint16_t _version) { this->version = _version; }
    void Header::PUuid(const std::string &_pUuid) { this->pUuid = _pUuid; }
    void Header::Type(const uint8_t _type) { this->type = _type; }
    void Header::Flags(const uint16_t _flags) { this->flags = _flags; }

    //////////////////////////////////////////////////
    size_t Header::PackedSize() const
    {
      // The 13 fixed bytes are version (2), the count before the UUID (8), type (1) and flags (2).
      // It must agree with what Pack writes, because the result serves both as buffer size and as
      // the offset of the body.
      return 13 + this->pUuid.size();
    }

    //////////////////////////////////////////////////
    size_t Header::Pack(char *_buffer) const
    {
      // Completeness is checked before the buffer is looked at.
      if (this->version == 0 || this->pUuid.empty() ||
          this->type == Uninitialized)
      {
        std::cerr << "Header::Pack() error: You're trying to pack an "
                  << "incomplete header:" << std::endl << *this;
        return 0;
      }
      if (_buffer == nullptr)
      {
        std::cerr << "Header::Pack() error: NULL output buffer" << std::endl;
        return 0;
      }
      Writer w(_buffer);
      // For a UUID of 4 bytes the version lies at offset 0, the count at 2, the text at 10, the
      // type at 14 and the flags at 15, which makes 17 bytes, the same as 13 + 4.
      w.U16(this->version);
      w.Str(this->pUuid);
      w.U8(this->type);
      w.U16(this->flags);
      return this->PackedSize();
    }

    //////////////////////////////////////////////////
    size_t Header::Unpack(const char *_buffer)
    {
      return this->Unpack(_buffer, kUnbounded);
    }

    //////////////////////////////////////////////////
    size_t Header::Unpack(const char *_buffer, size_t _size)
    {
      if (_buffer == nullptr)
      {
        std::cerr << "Header::Unpack() error: NULL input buffer" << std::endl;
        return 0;
      }
      // Locals collect the fields so that a truncated header leaves this object as it was. Values
      // are not judged here: a zero version or an empty UUID, which Pack refuses, is accepted when
      // read.
      Reader r(_buffer, _size);
      uint16_t v;
      std::string p;
      uint8_t t;
      uint16_t f;
      if (!r.U16(v) || !r.Str(p) || !r.U8(t) || !r.U16(f))
        return 0;
      this->version = v;
      this->pUuid = std::move(p);
      this->type = t;
      this->flags = f;
      // Equal to the number of bytes read, since the UUID just stored has the length found in the
      // buffer. Adding it to the buffer pointer gives the start of the body.
      return this->PackedSize();
    }

    //////////////////////////////////////////////////
    SubscriptionMsg::SubscriptionMsg(const Header &_header,
      const std::string &_topic)
      : header(_header), topic(_topic)
    {
    }

    Header SubscriptionMsg::GetHeader() const { return this->header; }
    void SubscriptionMsg::SetHeader(const Header &_header)
    {
      this->header = _header;
    }
    std::string SubscriptionMsg::Topic() const { return this->topic; }
    void SubscriptionMsg::Topic(const std::string &_topic)
    {
      this->topic = _topic;
    }

    //////////////////////////////////////////////////
    size_t SubscriptionMsg::PackedSize() const
    {
      // The 8 is the count in front of the topic; a topic of 4 bytes adds 12 to the header's size.
      return this->header.PackedSize() + 8 + this->topic.size();
    }

    //////////////////////////////////////////////////
    size_t SubscriptionMsg::Pack(char *_buffer) const
    {
      const Header h = this->header;
      // Header::Pack also rejects a null buffer, so the body needs no check of its own and _buffer
      // + n is formed only for a real buffer.
      const size_t n = h.Pack(_buffer);
      if (n == 0)
        return 0;
      // Tested after the header has been written, so on this failure the buffer already holds
      // header bytes although 0 is returned. Its contents count only when the result is not 0.
      if (this->topic.empty())
      {
        std::cerr << "SubscriptionMsg::Pack() error: You're trying to pack a "
                  << "message with an empty topic" << std::endl;
        return 0;
      }
      Writer w(_buffer + n);
      w.Str(this->topic);
      return this->PackedSize();
    }

    //////////////////////////////////////////////////
    size_t SubscriptionMsg::UnpackBody(const char *_buffer)
    {
      return this->UnpackBody(_buffer, kUnbounded);
    }

    //////////////////////////////////////////////////
    size_t SubscriptionMsg::UnpackBody(const char *_buffer, size_t _size)
    {
      if (_buffer == nullptr)
      {
        std::cerr << "SubscriptionMsg::UnpackBody() error: NULL input buffer"
                  << std::endl;
        return 0;
      }
      Reader r(_buffer, _size);
      std::string t;
      if (!r.Str(t))
        return 0;
      this->topic = std::move(t);
      // Body bytes only. PackedSize() would be wrong here because it includes the header, which
      // was not part of this buffer.
      return r.Consumed();
    }

    //////////////////////////////////////////////////
    AdvertiseBase::AdvertiseBase(const Header &_header,
      const std::string &_topic, const std::string &_addr,
      const std::string &_ctrl, const std::string &_nUuid,
      const Scope &_scope)
      : header(_header), topic(_topic), addr(_addr), ctrl(_ctrl),
        nUuid(_nUuid), scope(_scope)
    {
    }

    Header AdvertiseBase::GetHeader() const { return this->header; }
    void AdvertiseBase::SetHeader(const Header &_header)
    {
      this->header = _header;
    }
    std::string AdvertiseBase::Topic() const { return this->topic; }
    void AdvertiseBase::Topic(const std::string &_topic)
    {
      this->topic = _topic;
    }
    std::string AdvertiseBase::Addr() const { return this->addr; }
    void AdvertiseBase::Addr(const std::string &_addr) { this->addr = _addr; }
    std::string AdvertiseBase::Ctrl() const { return this->ctrl; }
    void AdvertiseBase::Ctrl(const std::string &_ctrl) { this->ctrl = _ctrl; }
    std::string AdvertiseBase::NUuid() const { return this->nUuid; }
    void AdvertiseBase::NUuid(const std::string &_nUuid)
    {
      this->nUuid = _nUuid;
    }
    Scope AdvertiseBase::GetScope() const { return this->scope; }
    void AdvertiseBase::SetScope(const Scope &_scope) { this->scope = _scope; }

    //////////////////////////////////////////////////
    size_t AdvertiseBase::PackedSize() const
    {
      // The 33 fixed bytes are four string counts of 8 bytes each and one byte for the scope.
      return this->header.PackedSize() + this->topic.size() +
        this->addr.size() + this->ctrl.size() + this->nUuid.size() + 33;
    }

    //////////////////////////////////////////////////
    size_t AdvertiseBase::Pack(char *_buffer) const
    {
      const Header h = this->header;
      const size_t n = h.Pack(_buffer);
      if (n == 0)
        return 0;
      // The control address is missing from this test on purpose of the format: an empty one is
      // packed as a zero count and reads back as an empty string.
      if (this->topic.empty() || this->addr.empty() || this->nUuid.empty())
      {
        std::cerr << "AdvertiseBase::Pack() error: You're trying to pack an "
                  << "incomplete msg body:" << std::endl << *this;
        return 0;
      }
      Writer w(_buffer + n);
      w.Str(this->topic);
      w.Str(this->addr);
      w.Str(this->ctrl);
      w.Str(this->nUuid);
      w.U8(static_cast<uint8_t>(this->scope));
      // Qualified so that the result covers the base part alone, even when the object is an
      // AdvertiseMsg or AdvertiseSrv, whose own PackedSize counts more. Their Pack methods use
      // this number as the offset for the type names, and a larger one would leave a gap.
      return AdvertiseBase::PackedSize();
    }

    //////////////////////////////////////////////////
    size_t AdvertiseBase::UnpackBody(const char *_buffer)
    {
      return this->UnpackBody(_buffer, kUnbounded);
    }

    //////////////////////////////////////////////////
    size_t AdvertiseBase::UnpackBody(const char *_buffer, size_t _size)
    {
      if (_buffer == nullptr)
      {
        std::cerr << "AdvertiseBase::UnpackBody() error: NULL input buffer"
                  << std::endl;
        return 0;
      }
      Reader r(_buffer, _size);
      // Nothing is assigned until the scope, the last field, has been read, so a body cut short
      // anywhere leaves all five members alone. The header member is not touched by unpacking a
      // body.
      BaseFields f;
      if (!ReadBase(r, f))
        return 0;
      this->topic = std::move(f.topic);
      this->addr = std::move(f.addr);
      this->ctrl = std::move(f.ctrl);
      this->nUuid = std::move(f.nUuid);
      this->scope = f.scope;
      return r.Consumed();
    }

    //////////////////////////////////////////////////
    AdvertiseMsg::AdvertiseMsg(const Header &_header,
      const std::string &_topic, const std::string &_addr,
      const std::string &_ctrl, const std::string &_nUuid,
      const Scope &_scope, const std::string &_msgTypeName)
      : AdvertiseBase(_header, _topic, _addr, _ctrl, _nUuid, _scope),
        msgTypeName(_msgTypeName)
    {
    }

    std::string AdvertiseMsg::MsgTypeName() const
    {
      return this->msgTypeName;
    }
    void AdvertiseMsg::MsgTypeName(const std::string &_msgTypeName)
    {
      this->msgTypeName = _msgTypeName;
    }

    //////////////////////////////////////////////////
    size_t AdvertiseMsg::PackedSize() const
    {
      // The base part, then the 8-byte count and the text of the type name.
      return AdvertiseBase::PackedSize() + 8 + this->msgTypeName.size();
    }

    //////////////////////////////////////////////////
    size_t AdvertiseMsg::Pack(char *_buffer) const
    {
      // Writes header and base body and returns where they end, which is where the type name goes.
      // A 0 means the reason has already been printed.
      const size_t n = AdvertiseBase::Pack(_buffer);
      if (n == 0)
        return 0;
      if (this->msgTypeName.empty())
      {
        std::cerr << "AdvertiseMsg::Pack() error: You're trying to pack a "
                  << "message with an empty msgTypeName" << std::endl;
        return 0;
      }
      Writer w(_buffer + n);
      w.Str(this->msgTypeName);
      return this->PackedSize();
    }

    //////////////////////////////////////////////////
    size_t AdvertiseMsg::UnpackBody(const char *_buffer)
    {
      return this->UnpackBody(_buffer, kUnbounded);
    }

    //////////////////////////////////////////////////
    size_t AdvertiseMsg::UnpackBody(const char *_buffer, size_t _size)
    {
      if (_buffer == nullptr)
      {
        std::cerr << "AdvertiseBase::UnpackBody() error: NULL input buffer"
                  << std::endl;
        return 0;
      }
      Reader r(_buffer, _size);
      BaseFields f;
      std::string m;
      // Reads the base fields through ReadBase rather than AdvertiseBase::UnpackBody, which would
      // store them at once: a failure in the type name would then leave a message with new
      // addresses and an old type.
      if (!ReadBase(r, f) || !r.Str(m))
        return 0;
      this->Topic(f.topic);
      this->Addr(f.addr);
      this->Ctrl(f.ctrl);
      this->NUuid(f.nUuid);
      this->SetScope(f.scope);
      this->msgTypeName = std::move(m);
      return r.Consumed();
    }

    //////////////////////////////////////////////////
    AdvertiseSrv::AdvertiseSrv(const Header &_header,
      const std::string &_topic, const std::string &_addr,
      const std::string &_ctrl, const std::string &_nUuid,
      const Scope &_scope, const std::string &_reqTypeName,
      const std::string &_repTypeName)
      : AdvertiseBase(_header, _topic, _addr, _ctrl, _nUuid, _scope),
        reqTypeName(_reqTypeName), repTypeName(_repTypeName)
    {
    }

    std::string AdvertiseSrv::ReqTypeName() const
    {
      return this->reqTypeName;
    }
    void AdvertiseSrv::ReqTypeName(const std::string &_reqTypeName)
    {
      this->reqTypeName = _reqTypeName;
    }
    std::string AdvertiseSrv::RepTypeName() const
    {
      return this->repTypeName;
    }
    void AdvertiseSrv::RepTypeName(const std::string &_repTypeName)
    {
      this->repTypeName = _repTypeName;
    }

    //////////////////////////////////////////////////
    size_t AdvertiseSrv::PackedSize() const
    {
      // The 16 bytes are the two counts in front of the request and response type names.
      return AdvertiseBase::PackedSize() + this->reqTypeName.size() +
        this->repTypeName.size() + 16;
    }

    //////////////////////////////////////////////////
    size_t AdvertiseSrv::Pack(char *_buffer) const
    {
      const size_t n = AdvertiseBase::Pack(_buffer);
      if (n == 0)
        return 0;
      // Both names are required; one alone is refused, and by then the buffer already holds the
      // header and the base body.
      if (this->reqTypeName.empty() || this->repTypeName.empty())
      {
        std::cerr << "AdvertiseSrv::Pack() error: You're trying to pack an "
                  << "incomplete msg body:" << std::endl << *this << std::endl;
        return 0;
      }
      Writer w(_buffer + n);
      // Request type first, then response type. Both are plain strings on the wire, so swapping
      // them here without swapping the reads in UnpackBody would go unnoticed and exchange the two
      // types.
      w.Str(this->reqTypeName);
      w.Str(this->repTypeName);
      return this->PackedSize();
    }

    //////////////////////////////////////////////////
    size_t AdvertiseSrv::UnpackBody(const char *_buffer)
    {
      return this->UnpackBody(_buffer, kUnbounded);
    }

    //////////////////////////////////////////////////
    size_t AdvertiseSrv::UnpackBody(const char *_buffer, size_t _size)
    {
      if (_buffer == nullptr)
      {
        std::cerr << "AdvertiseBase::UnpackBody() error: NULL input buffer"
                  << std::endl;
        return 0;
      }
      Reader r(_buffer, _size);
      BaseFields f;
      std::string req;
      std::string rep;
      // All six strings and the scope must be readable before any member changes; past this point
      // the method no longer returns 0.
      if (!ReadBase(r, f) || !r.Str(req) || !r.Str(rep))
        return 0;
      this->Topic(f.topic);
      this->Addr(f.addr);
      this->Ctrl(f.ctrl);
      this->NUuid(f.nUuid);
      this->SetScope(f.scope);
      this->reqTypeName = std::move(req);
      this->repTypeName = std::move(rep);
      return r.Consumed();
    }

    //////////////////////////////////////////////////
    std::ostream &operator<<(std::ostream &_out, const Header &_header)
    {
      _out << "--------------------------------------\n"
           << "Header:" << "\n"
           << "\tVersion: " << _header.Version() << "\n"
           << "\tProcess UUID: " << _header.PUuid() << "\n"
           << "\tType: ";
      // The table holds eleven names, so type 11 is the first to print as "UNKNOWN (11)". The cast
      // to unsigned in that branch is needed because a stream writes a uint8_t as a character, not
      // as a number.
      const uint8_t type = _header.Type();
      // A printer must not throw on a code it does not know: headers with
      // any type byte reach it from the network and from a failed Pack.
      if (type < MessageTypeNames.size())
        _out << MessageTypeNames[type];
      else
        _out << "UNKNOWN (" << static_cast<unsigned>(type) << ")";
      _out << "\n"
           << "\tFlags: " << _header.Flags() << "\n";
      return _out;
    }

    //////////////////////////////////////////////////
    std::ostream &operator<<(std::ostream &_out, const AdvertiseBase &_msg)
    {
      // The header's own operator runs first and ends its last line, so the body starts on a fresh
      // one.
      _out << _msg.GetHeader()
           << "Body:" << "\n"
           << "\tTopic: [" << _msg.Topic() << "]" << "\n"
           << "\tAddress: " << _msg.Addr() << "\n"
           << "\tControl address: " << _msg.Ctrl() << "\n"
           << "\tNode UUID: " << _msg.NUuid() << "\n"
           << "\tTopic Scope: " << ScopeName(_msg.GetScope()) << "\n";
      return _out;
    }

    //////////////////////////////////////////////////
    std::ostream &operator<<(std::ostream &_out, const AdvertiseSrv &_msg)
    {
      // The cast selects the overload for AdvertiseBase, which prints the header and the common
      // fields. Without it this operator would call itself without end.
      _out << static_cast<const AdvertiseBase &>(_msg)
           << "\tRequest type: " << _msg.ReqTypeName() << "\n"
           << "\tResponse type: " << _msg.RepTypeName() << "\n";
      return _out;
    }
  }
}
