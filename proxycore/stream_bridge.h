// A stream as a socket, for code that speaks only through a socket it connects (TLS, curl) but
// must reach its server through a node: a listener, unnamed outside this process, whose one
// connection from this process a thread of the bridge's copies to and from the stream.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "errors/errors.h"
#include "sockets.h"
#include "stream.h"

namespace refcore {

class StreamBridge {
 public:
  static varnix::errors::Result<std::unique_ptr<StreamBridge>> Open(std::unique_ptr<Stream> remote);
  // Ends the stream and waits for the thread.
  ~StreamBridge();
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;

  // The listener's name in the abstract namespace of Unix sockets, without its leading zero byte
  // (as curl's CURLOPT_ABSTRACT_UNIX_SOCKET takes it).
  const std::string& name() const { return name_; }
  // A connection to the listener.
  varnix::errors::Result<Socket> Connect() const;

 private:
  StreamBridge(std::unique_ptr<Stream> remote, Socket listener, std::string name);
  void Serve();
  void Copy(int inner);

  std::unique_ptr<Stream> remote_;
  Socket listener_;
  std::string name_;
  std::thread thread_;
};

}  // namespace refcore
