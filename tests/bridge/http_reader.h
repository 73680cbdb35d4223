#pragma once
// Plain-socket HTTP clients for the bridge tests, on 127.0.0.1.
#include <atomic>
#include <string>
#include <thread>

namespace vantik::testing {

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
};

// GET `path`; reads the whole answer (the connection closes after it) within the time.
HttpReply http_get(int port, const std::string& path, int timeout_ms = 30000);

// One viewer of an MJPEG stream on a thread of its own. It counts the pictures it reads,
// or, when `reading` is false, sends its request and then never reads (a stalled viewer
// with a small receive buffer).
class MjpegViewer {
public:
    MjpegViewer(int port, const std::string& path, bool reading = true);
    ~MjpegViewer();
    MjpegViewer(const MjpegViewer&) = delete;
    MjpegViewer& operator=(const MjpegViewer&) = delete;

    int pictures() const { return pictures_.load(); }
    // True once the bridge has closed the connection.
    bool closed() const { return closed_.load(); }
    void stop();

private:
    void run(bool reading);

    int sock_ = -1;
    std::atomic<int> pictures_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vantik::testing
