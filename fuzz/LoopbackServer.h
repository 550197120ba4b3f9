// A one-connection-at-a-time HTTP peer on 127.0.0.1: it reads each whole request (header
// lines, then as many body bytes as its Content-Length names), writes the answer it was
// given as it stands and closes. Requests are kept for the target to look at.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace fuzz {

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }
    // The answer to every later connection.
    void SetAnswer(std::string answer);
    // The requests received so far, taken out.
    std::string TakeRequests();
    // Waits until `count` connections have been served since the last TakeRequests.
    void AwaitServed(int count);

private:
    void Serve();
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fuzz
