// A small local collecting service for the demonstration: it listens on 127.0.0.1,
// deciphers each upload's "do_data" with the configured key and vector and prints the
// usage record. SIGUSR1 makes it refuse uploads (503), SIGUSR2 accept them again.
//
//   FERNWICK_PAYLOAD_KEY=... FERNWICK_PAYLOAD_IV=... fw_collector <port-file>
//
// It listens on an ephemeral port and writes the port number to <port-file>.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Set by the SIGUSR1 handler and cleared by the SIGUSR2 handler; ServeUntilStopped reads it before
// each connection it waits for.
volatile std::sig_atomic_t gRefuse = 0;
// Set by SIGTERM or SIGINT; the loop sees it after the current ServeOne returns, which takes at
// most 200 ms when idle but longer while a request is being read.
volatile std::sig_atomic_t gStop = 0;

// Owns one descriptor and closes it when destroyed; copying is deleted so that it is closed only
// once, and a negative value from a failed call is kept but never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Turns the hex text into bytes and decrypts them with triple DES in CBC mode, which needs a
// 24-byte key and an 8-byte vector; for example, "0a1B" becomes the two bytes 0x0A and 0x1B. Every
// failure returns a readable message instead of throwing, so the caller prints the result as it
// is.
std::string Decipher(const std::string& key, const std::string& iv, const std::string& hex) {
    if (hex.size() % 2 != 0 || hex.empty()) return "(not hexadecimal)";
    std::string cipher(hex.size() / 2, '\0');
    for (size_t i = 0; i < cipher.size(); ++i) {
        char* end = nullptr;
        const std::string pair = hex.substr(2 * i, 2);
        cipher[i] = static_cast<char>(std::strtoul(pair.c_str(), &end, 16));
        // Both characters of the pair must be consumed, so pairs such as "g1" or "1g" are
        // rejected.
        if (end != pair.c_str() + 2) return "(not hexadecimal)";
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Eight spare bytes leave room for the extra block the decryption may write; the resize below
    // then drops the padding, so 16 cipher bytes with 3 padding bytes leave 13.
    std::string plain(cipher.size() + 8, '\0');
    int n = 0, tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The length checks come first, so a wrong-sized key or vector never reaches OpenSSL; a wrong
    // key usually shows up as the padding check in the final step failing.
    if (!ctx || key.size() != 24 || iv.size() != 8 ||
        EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1)
        return "(cannot be deciphered with this key and vector)";
    plain.resize(static_cast<size_t>(n + tail));
    return plain;
}

// The request: headers up to the empty line, then Content-Length bytes of body.
bool ReadRequest(int fd, std::string& body) {
    // Bytes accumulate across reads until the blank line is found, and then until the body is
    // complete; each wait lasts at most 5 s, and input over 1 MiB is given up.
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > (1u << 20)) return false;
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd == std::string::npos) continue;
            const std::string headers = data.substr(0, headerEnd);
            const size_t pos = headers.find("Content-Length: ");
            // The header name must match exactly in this case; without it the length stays 0 and
            // the body is empty.
            if (pos != std::string::npos) length = std::strtoul(headers.c_str() + pos + 16, nullptr, 10);
            // headerEnd now marks where the body starts, and the headers are parsed only once;
            // with "\r\n\r\n" at index 100 and a length of 50, at least 154 bytes are needed.
            headerEnd += 4;
        }
        if (data.size() >= headerEnd + length) {
            body = data.substr(headerEnd, length);
            return true;
        }
    }
}

// Finds the member by plain text, with no space allowed after the colon and no escapes handled;
// when it is missing, the empty result makes Decipher report the text as not hexadecimal.
std::string Member(const std::string& json, const std::string& name) {
    const std::string marker = "\"" + name + "\":\"";
    const size_t start = json.find(marker);
    if (start == std::string::npos) return {};
    const size_t from = start + marker.size();
    const size_t end = json.find('"', from);
    return end == std::string::npos ? std::string() : json.substr(from, end - from);
}

void Answer(int fd, int status) {
    // The fixed Content-Length lets the client stop reading at the end of the body; MSG_NOSIGNAL
    // keeps a peer that has closed from raising SIGPIPE.
    const std::string text = status == 200 ? "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK"
                                           : "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// SIGUSR1 and SIGUSR2 switch refusing on and off; SIGTERM and SIGINT end the service.
void InstallSignalHandlers() {
    // The lambdas capture nothing, so they convert to plain handler functions that only set the
    // flags.
    std::signal(SIGUSR1, [](int) { gRefuse = 1; });
    std::signal(SIGUSR2, [](int) { gRefuse = 0; });
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });
}

// Makes `listener` listen on an ephemeral port of 127.0.0.1; that port, or -1 (reported on
// standard error) when it cannot.
int ListenOnLoopback(const Fd& listener) {
    // The zeroed port asks the kernel to choose one; getsockname then reads back which port it
    // chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A failed socket call shows up here as a negative descriptor; perror reports the errno of
    // whichever step failed.
    if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.get(), 128) != 0 || getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("fw_collector");
        return -1;
    }
    return ntohs(addr.sin_port);
}

void AnnouncePort(const char* portFileName, int port) {
    {
        // The inner scope closes the file before the announcement is printed, so anyone waiting
        // for it finds the port already written.
        std::ofstream portFile(portFileName);
        portFile << port << '\n';
    }
    std::printf("[collector] listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
}

// Reads one upload from the next connection, shows it and answers it.
void ServeOne(const Fd& listener, bool refusing, const char* key, const char* iv) {
    // The short wait returns control to the loop often, so it can notice stop and refuse changes.
    pollfd p{listener.get(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return;
    Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    std::string body;
    // A request that times out or is too big gets no answer; conn closes the connection on return.
    if (!ReadRequest(conn.get(), body)) return;
    // Printed before the answer, so a host that waited for its uploads finds them shown.
    if (refusing) {
        std::printf("[collector] refused an upload (503)\n");
    } else {
        std::printf("[collector] received: %s\n", Decipher(key, iv, Member(body, "do_data")).c_str());
    }
    std::fflush(stdout);
    Answer(conn.get(), refusing ? 503 : 200);
}

void ServeUntilStopped(const Fd& listener, const char* key, const char* iv) {
    bool refusing = false;
    while (!gStop) {
        // The message is printed only when the state changes, not on every turn.
        if (refusing != static_cast<bool>(gRefuse)) {
            refusing = gRefuse;
            std::printf(refusing ? "[collector] refusing uploads from now on (503)\n"
                                 : "[collector] accepting uploads again\n");
            std::fflush(stdout);
        }
        ServeOne(listener, refusing, key, iv);
    }
}

}  // namespace

// Exits with 2 on bad usage or missing settings, 1 when it cannot listen, and 0 after a stop
// signal.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fw_collector <port-file>\n");
        return 2;
    }
    const char* key = std::getenv("FERNWICK_PAYLOAD_KEY");
    const char* iv = std::getenv("FERNWICK_PAYLOAD_IV");
    if (key == nullptr || iv == nullptr) {
        std::fprintf(stderr, "fw_collector: FERNWICK_PAYLOAD_KEY and FERNWICK_PAYLOAD_IV must be set\n");
        return 2;
    }
    // The handlers are installed before the port is announced, so a signal sent after the
    // announcement is already handled.
    InstallSignalHandlers();
    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int port = ListenOnLoopback(listener);
    if (port < 0) return 1;
    AnnouncePort(argv[1], port);
    ServeUntilStopped(listener, key, iv);
    return 0;
}
