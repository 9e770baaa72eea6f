// Discovery datagrams: a header, then a body chosen by the message type.
// Integers are little-endian; strings are a 64-bit byte count then the bytes.
#ifndef OSTRAND_TRANSPORT_PACKET_HH_
#define OSTRAND_TRANSPORT_PACKET_HH_

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "ostrand/transport/TransportTypes.hh"

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Version written into every packet that is sent.
    static const uint16_t DiscoveryProtocolVersion = 1;

    /// \brief Message type codes. 1 to 8 are discovery datagrams; 9 and 10
    /// are the codes of the node control channel.
    static const uint8_t Uninitialized  = 0;
    static const uint8_t AdvType        = 1;
    static const uint8_t SubType        = 2;
    static const uint8_t UnadvType      = 3;
    static const uint8_t HeartbeatType  = 4;
    static const uint8_t ByeType        = 5;
    static const uint8_t AdvSrvType     = 6;
    static const uint8_t SubSrvType     = 7;
    static const uint8_t UnadvSrvType   = 8;
    static const uint8_t NewConnection  = 9;
    static const uint8_t EndConnection  = 10;

    /// \brief Printable names of the eleven codes, indexed by code.
    extern const std::vector<std::string> MessageTypeNames;

    /// \brief Who sent a packet and what kind it is.
    /// Wire: version(2) P(8) pUuid(P) type(1) flags(2).
    class OST_TRANSPORT_API Header
    {
      public: Header() = default;
      public: Header(const uint16_t _version, const std::string &_pUuid,
        const uint8_t _type, const uint16_t _flags = 0);
      public: virtual ~Header() = default;

      public: uint16_t Version() const;
      public: std::string PUuid() const;
      public: uint8_t Type() const;
      public: uint16_t Flags() const;
      public: void Version(const uint16_t _version);
      public: void PUuid(const std::string &_pUuid);
      public: void Type(const uint8_t _type);
      public: void Flags(const uint16_t _flags);

      /// \brief 13 + length of pUuid.
      public: size_t PackedSize() const;

      /// \brief Write the header at the start of _buffer (sized by the caller
      /// to at least PackedSize()). Returns the bytes written, 0 on failure.
      public: size_t Pack(char *_buffer) const;

      /// \brief Read a header from _buffer, trusting its length field.
      /// Returns the bytes consumed, 0 on failure.
      public: size_t Unpack(const char *_buffer);

      /// \brief Read a header from the _size bytes at _buffer. Returns 0,
      /// without a message, if the header would run past them.
      public: size_t Unpack(const char *_buffer, size_t _size);

      private: uint16_t version = 0;
      private: std::string pUuid;
      private: uint8_t type = Uninitialized;
      private: uint16_t flags = 0;
    };

    /// \brief Body of "SUBSCRIBE" and "SUB_SRV": the name being looked for.
    class OST_TRANSPORT_API SubscriptionMsg
    {
      public: SubscriptionMsg() = default;
      public: SubscriptionMsg(const Header &_header, const std::string &_topic);

      public: Header GetHeader() const;
      public: void SetHeader(const Header &_header);
      public: std::string Topic() const;
      public: void Topic(const std::string &_topic);

      public: size_t PackedSize() const;
      public: size_t Pack(char *_buffer) const;

      /// \brief Read the body from a buffer positioned after the header.
      /// Returns the body bytes consumed (8 + T), 0 on failure.
      public: size_t UnpackBody(const char *_buffer);

      /// \brief As UnpackBody, reading only within the _size bytes at
      /// _buffer; 0, without a message, if the body would run past them.
      public: size_t UnpackBody(const char *_buffer, size_t _size);

      private: Header header;
      private: std::string topic;
    };

    /// \brief One advertised endpoint: topic, addr, ctrl, nUuid, scope.
    class OST_TRANSPORT_API AdvertiseBase
    {
      public: AdvertiseBase() = default;
      public: AdvertiseBase(const Header &_header, const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_nUuid, const Scope &_scope);

      public: Header GetHeader() const;
      public: void SetHeader(const Header &_header);
      public: std::string Topic() const;
      public: void Topic(const std::string &_topic);
      public: std::string Addr() const;
      public: void Addr(const std::string &_addr);
      public: std::string Ctrl() const;
      public: void Ctrl(const std::string &_ctrl);
      public: std::string NUuid() const;
      public: void NUuid(const std::string &_nUuid);
      public: Scope GetScope() const;
      public: void SetScope(const Scope &_scope);

      public: size_t PackedSize() const;
      public: size_t Pack(char *_buffer) const;
      public: size_t UnpackBody(const char *_buffer);
      public: size_t UnpackBody(const char *_buffer, size_t _size);

      private: Header header;
      private: std::string topic;
      private: std::string addr;
      private: std::string ctrl;
      private: std::string nUuid;
      private: Scope scope = Scope::All;
    };

    /// \brief Body of the four advertise kinds: AdvertiseBase + msgTypeName.
    class OST_TRANSPORT_API AdvertiseMsg : public AdvertiseBase
    {
      public: AdvertiseMsg() = default;
      public: AdvertiseMsg(const Header &_header, const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_nUuid, const Scope &_scope,
        const std::string &_msgTypeName);

      public: std::string MsgTypeName() const;
      public: void MsgTypeName(const std::string &_msgTypeName);

      public: size_t PackedSize() const;
      public: size_t Pack(char *_buffer) const;
      public: size_t UnpackBody(const char *_buffer);
      public: size_t UnpackBody(const char *_buffer, size_t _size);

      private: std::string msgTypeName;
    };

    /// \brief AdvertiseBase + request and response type names. Part of the
    /// packet family; discovery never sends it.
    class OST_TRANSPORT_API AdvertiseSrv : public AdvertiseBase
    {
      public: AdvertiseSrv(const Header &_header, const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_nUuid, const Scope &_scope,
        const std::string &_reqTypeName, const std::string &_repTypeName);

      public: std::string ReqTypeName() const;
      public: void ReqTypeName(const std::string &_reqTypeName);
      public: std::string RepTypeName() const;
      public: void RepTypeName(const std::string &_repTypeName);

      public: size_t PackedSize() const;
      public: size_t Pack(char *_buffer) const;
      public: size_t UnpackBody(const char *_buffer);
      public: size_t UnpackBody(const char *_buffer, size_t _size);

      private: std::string reqTypeName;
      private: std::string repTypeName;
    };

    OST_TRANSPORT_API std::ostream &operator<<(std::ostream &_out, const Header &_header);
    OST_TRANSPORT_API std::ostream &operator<<(std::ostream &_out, const AdvertiseBase &_msg);
    OST_TRANSPORT_API std::ostream &operator<<(std::ostream &_out, const AdvertiseSrv &_msg);
  }
}
#endif
