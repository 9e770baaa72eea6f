// The node layer's four messages as they travel between processes: one
// struct per message (data, control, request, response). Each reads itself
// whole from a socket and writes itself to one. Frame positions and frame
// counts live in this file pair and nowhere else; the rest of the node layer
// speaks of request.Sender() or response.Result().
//
// Every frame is a byte string taken whole: no terminator, no length prefix.
// Reading never allocates on our side (the frames are ZeroMQ messages held
// in a fixed array); sending hands the caller's bytes to ZeroMQ as they are.
#ifndef OSTRAND_TRANSPORT_NODEWIRE_HH_
#define OSTRAND_TRANSPORT_NODEWIRE_HH_

#include <zmq.hpp>

#include <array>
#include <cstddef>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

namespace ostrand
{
  namespace transport
  {
    namespace wire
    {
      /// \brief What one read found.
      enum class ReadStatus
      {
        /// Nothing was waiting on the socket.
        Nothing,
        /// A whole message of the expected frame count.
        Ok,
        /// A whole message of another frame count. It has been consumed,
        /// so it never eats into the next message, and must be dropped.
        BadCount
      };

      /// \brief Outcome of a read: its status and how many frames the
      /// message had (0 for Nothing).
      struct ReadResult
      {
        ReadStatus status = ReadStatus::Nothing;
        size_t frames = 0;
      };

      /// \brief What one send to a ROUTER peer did.
      enum class SendStatus
      {
        /// Queued whole.
        Sent,
        /// The destination identity is not connected (yet): with
        /// ZMQ_ROUTER_MANDATORY a send to it fails instead of vanishing.
        /// Nothing was queued; the message may be sent again.
        NotRoutable,
        /// ZeroMQ could not queue it at once (a full queue).
        Full
      };

      /// \brief The bytes of a frame, valid while the frame lives and is
      /// not moved.
      inline std::string_view View(const zmq::message_t &_frame)
      {
        return std::string_view(static_cast<const char *>(_frame.data()),
          _frame.size());
      }

      /// \brief Read one whole multipart message without waiting into the
      /// _n frames at _frames: every part up to the one without the "more"
      /// flag. A longer message fills _frames and its remaining parts are
      /// read and discarded. Throws zmq::error_t.
      ReadResult ReadFrames(zmq::socket_t &_socket, zmq::message_t *_frames,
        size_t _n);

      /// \brief ReadFrames, but waiting up to _waitMs milliseconds for the
      /// first part in a blocking receive on the socket itself, which
      /// costs fewer system calls than a poll before a read. A wait that
      /// times out or is interrupted finds Nothing. Sets the socket's
      /// ZMQ_RCVTIMEO. Throws zmq::error_t.
      ReadResult ReadFramesWaiting(zmq::socket_t &_socket,
        zmq::message_t *_frames, size_t _n, int _waitMs);

      /// \brief How a reader words what it could not take: the text
      /// before "<n> frames instead of <m>; dropped" for a message of
      /// another frame count, and the stream and text before a ZeroMQ
      /// error's own.
      struct ReadReport
      {
        const char *badCount;
        std::ostream *failureStream;
        const char *failure;
      };

      /// \brief What ReadReported took.
      enum class Taken
      {
        /// Nothing was waiting.
        Nothing,
        /// A whole message of the expected frame count.
        Message,
        /// A message of another frame count, consumed and reported.
        Dropped,
        /// ZeroMQ failed, reported.
        Failed
      };

      /// \brief Read one message of type M (DataMessage, ControlMessage,
      /// RequestMessage, ResponseMessage) from _socket into _message,
      /// without waiting or waiting up to _waitMs milliseconds for it
      /// (ReadFramesWaiting), and write one line, worded by _report, for a
      /// message of the wrong frame count or a ZeroMQ error. Never throws.
      template<typename M>
      Taken ReadReported(M &_message, zmq::socket_t &_socket,
        const ReadReport &_report, const int _waitMs = 0)
      {
        try
        {
          const ReadResult read = _message.Read(_socket, _waitMs);
          if (read.status == ReadStatus::Nothing)
            return Taken::Nothing;
          if (read.status == ReadStatus::Ok)
            return Taken::Message;
          std::cerr << _report.badCount << read.frames << " frames instead of "
                    << M::FrameCount << "; dropped" << std::endl;
          return Taken::Dropped;
        }
        catch (const zmq::error_t &_e)
        {
          *_report.failureStream << _report.failure << _e.what() << std::endl;
          return Taken::Failed;
        }
      }

      /// \brief Data message, publisher to subscribers (publisherSocket to
      /// subscriberSocket): topic, the publisher's data endpoint, data.
      class DataMessage
      {
        public: static constexpr size_t FrameCount = 3;

        /// \brief Read one message, without waiting or waiting up to
        /// _waitMs milliseconds for it. Throws zmq::error_t.
        public: ReadResult Read(zmq::socket_t &_socket, int _waitMs = 0);

        /// \brief Fields of the last Ok read.
        public: std::string_view Topic() const { return View(this->frames[0]); }
        public: std::string_view Sender() const
        {
          return View(this->frames[1]);
        }
        public: std::string_view Data() const { return View(this->frames[2]); }

        /// \brief Send a data message; may block as the socket decides (a
        /// PUB socket never does). Throws zmq::error_t.
        /// \return False if ZeroMQ could not queue it.
        public: static bool Send(zmq::socket_t &_socket,
          const std::string &_topic, const std::string &_sender,
          const std::string &_data);

        /// \brief Send a data message whose data frame is _data itself: the
        /// socket takes the message over (no copy of its bytes) and leaves
        /// _data empty. Blocks and throws as the other Send.
        public: static bool Send(zmq::socket_t &_socket,
          const std::string &_topic, const std::string &_sender,
          zmq::message_t &&_data);

        private: std::array<zmq::message_t, FrameCount> frames;
      };

      /// \brief Control message, subscriber to publisher (a DEALER to the
      /// publisher's controlSocket): topic, the subscriber's process UUID,
      /// its node UUID, the code as decimal text.
      class ControlMessage
      {
        public: static constexpr size_t FrameCount = 4;

        /// \brief Read one message, without waiting or waiting up to
        /// _waitMs milliseconds for it. Throws zmq::error_t.
        public: ReadResult Read(zmq::socket_t &_socket, int _waitMs = 0);

        /// \brief Fields of the last Ok read.
        public: std::string_view Topic() const { return View(this->frames[0]); }
        public: std::string_view ProcessUuid() const
        {
          return View(this->frames[1]);
        }
        public: std::string_view NodeUuid() const
        {
          return View(this->frames[2]);
        }

        /// \brief The code of the last Ok read into _code.
        /// \return False (and _code untouched) unless the code frame is a
        /// whole decimal number of at most nine digits.
        public: bool Code(int &_code) const;

        /// \brief Queue a control message without waiting. Throws
        /// zmq::error_t.
        /// \return False if ZeroMQ could not queue it at once.
        public: static bool Send(zmq::socket_t &_socket,
          const std::string &_topic, const std::string &_processUuid,
          const std::string &_nodeUuid, int _code);

        private: std::array<zmq::message_t, FrameCount> frames;
      };

      /// \brief Service request, requester's requestSocket (ROUTER) to the
      /// responder's serviceSocket (ROUTER). Sent: the responder's identity
      /// (consumed by ZeroMQ for routing), topic, the requester's response
      /// endpoint, the requester's response identity, node UUID, request
      /// UUID, request data. Received: the requester socket's identity in
      /// place of the first frame, then the same.
      class RequestMessage
      {
        public: static constexpr size_t FrameCount = 7;

        /// \brief Read one message, without waiting or waiting up to
        /// _waitMs milliseconds for it. Throws zmq::error_t.
        public: ReadResult Read(zmq::socket_t &_socket, int _waitMs = 0);

        /// \brief Fields of the last Ok read.
        public: std::string_view Topic() const { return View(this->frames[1]); }
        /// The endpoint the response goes to.
        public: std::string_view Sender() const
        {
          return View(this->frames[2]);
        }
        /// The identity the response is routed by.
        public: std::string_view SenderId() const
        {
          return View(this->frames[3]);
        }
        public: std::string_view NodeUuid() const
        {
          return View(this->frames[4]);
        }
        public: std::string_view ReqUuid() const
        {
          return View(this->frames[5]);
        }
        /// The serialized request, read in place.
        public: std::string_view Data() const { return View(this->frames[6]); }

        /// \brief Send a request without waiting. Throws zmq::error_t for
        /// any error but a responder that is not routable yet.
        public: static SendStatus Send(zmq::socket_t &_socket,
          const std::string &_responderId, const std::string &_topic,
          const std::string &_sender, const std::string &_senderId,
          const std::string &_nodeUuid, const std::string &_reqUuid,
          const std::string &_data);

        /// ResponseMessage sends the request's own frames back.
        private: friend class ResponseMessage;
        private: std::array<zmq::message_t, FrameCount> frames;
      };

      /// \brief Service response, responder's serviceSocket to the
      /// requester's responseSocket. Sent: the requester's response identity
      /// (consumed for routing), topic, node UUID, request UUID, response
      /// data, result ("1" for success, "0" otherwise). Received: the
      /// responder socket's identity in place of the first frame, then the
      /// same.
      class ResponseMessage
      {
        public: static constexpr size_t FrameCount = 6;

        /// \brief Read one message, without waiting or waiting up to
        /// _waitMs milliseconds for it. Throws zmq::error_t.
        public: ReadResult Read(zmq::socket_t &_socket, int _waitMs = 0);

        /// \brief Fields of the last Ok read.
        public: std::string_view Topic() const { return View(this->frames[1]); }
        public: std::string_view NodeUuid() const
        {
          return View(this->frames[2]);
        }
        public: std::string_view ReqUuid() const
        {
          return View(this->frames[3]);
        }
        /// The serialized response, read in place.
        public: std::string_view Reply() const { return View(this->frames[4]); }
        /// True only for a result frame that is exactly "1".
        public: bool Result() const;

        /// \brief The answer to _request, ready to send: its identity,
        /// topic, node UUID and request UUID frames go back as they came
        /// (handed over, left empty in _request), followed by a copy of
        /// _reply and the result.
        public: static ResponseMessage AnswerTo(RequestMessage &_request,
          const std::string &_reply, bool _result);

        /// \brief Send a message made by AnswerTo without waiting. On
        /// NotRoutable and Full the message stays whole and may be sent
        /// again; on Sent its frames are handed over. Throws zmq::error_t
        /// for any other error.
        public: SendStatus Send(zmq::socket_t &_socket);

        private: std::array<zmq::message_t, FrameCount> frames;
      };
    }
  }
}
#endif
