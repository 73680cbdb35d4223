// Framed-message throughput over loopback TCP against a baseline in the same run: raw
// send/recv of the same bytes (a 24-byte header, then the payload) with the same
// 3000-byte chunking into a reused buffer. Raw and framed batches alternate within each
// run and are timed apart. Payloads are 100 KiB: random bytes with the
// compression switch on (each send pays one compression attempt that cannot pay off),
// the same with the switch off, and a compressible text-like payload. Throughput counts
// payload bytes as the application sees them. Prints the median rates of the
// repetitions and the ratio framed / raw; the goal for uncompressed payloads is >= 0.9.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/byte_order.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/transport.h"

namespace {

using vantik::Bytes;

constexpr std::size_t kPayloadSize = 100 * 1024;
constexpr int kBatch = 32;  // messages between two acknowledgements

Bytes random_payload() {
    std::mt19937 engine(42);
    Bytes payload(kPayloadSize);
    for (auto& b : payload) {
        b = static_cast<std::uint8_t>(engine());
    }
    return payload;
}

// Words drawn at random from a small vocabulary: compresses about as well as text.
Bytes text_payload() {
    static const char* const words[] = {"camera ",  "frame ",  "server ", "sound ",   "link ",
                                        "quality ", "vantik ", "stream ", "640x480 ", "ok\n"};
    std::mt19937 engine(42);
    Bytes payload;
    while (payload.size() < kPayloadSize) {
        const char* word = words[engine() % std::size(words)];
        payload.insert(payload.end(), word, word + std::strlen(word));
    }
    payload.resize(kPayloadSize);
    return payload;
}

// One connected loopback TCP pair, both ends with TCP_NODELAY as the transport sets it.
struct LoopbackPair {
    int sender = -1;
    int receiver = -1;
    LoopbackPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        socklen_t size = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
        receiver = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        int on = 1;
        ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(receiver, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
};

bool raw_send(int sock, const std::uint8_t* data, std::size_t n) {
    for (std::size_t moved = 0; moved < n;) {
        ssize_t r =
            ::send(sock, data + moved, std::min(n - moved, vantik::kMaxChunk), MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        moved += static_cast<std::size_t>(r);
    }
    return true;
}

bool raw_recv(int sock, std::uint8_t* data, std::size_t n) {
    for (std::size_t moved = 0; moved < n;) {
        ssize_t r = ::recv(sock, data + moved, std::min(n - moved, vantik::kMaxChunk), 0);
        if (r <= 0) {
            return false;
        }
        moved += static_cast<std::size_t>(r);
    }
    return true;
}

void acknowledge(int sock) {
    char ack = 'k';
    ::send(sock, &ack, 1, MSG_NOSIGNAL);
}

bool await_acknowledgement(int sock) {
    char ack;
    return ::recv(sock, &ack, 1, 0) == 1;
}

// Framed messages over one loopback link; a thread receives them and acknowledges
// every batch with one byte.
class FramedLink {
public:
    explicit FramedLink(int compression_off) {
        LoopbackPair pair;
        sender_ = vantik::transport_adopt(pair.sender, vantik::ipv4_address(INADDR_LOOPBACK), 0);
        receiver_ =
            vantik::transport_adopt(pair.receiver, vantik::ipv4_address(INADDR_LOOPBACK), 0);
        sender_->compression_off = compression_off;
        drain_ = std::thread([this] {
            vantik::Message message;
            for (;;) {
                for (int i = 0; i < kBatch; ++i) {
                    if (!vantik::receive_message(*receiver_, message)) {
                        return;
                    }
                    benchmark::DoNotOptimize(message.payload.data());
                }
                acknowledge(receiver_->sock);
            }
        });
    }
    ~FramedLink() {
        vantik::transport_close(std::move(sender_));
        drain_.join();
        vantik::transport_close(std::move(receiver_));
    }
    bool batch(const Bytes& payload) {
        vantik::OutgoingMessage message{vantik::kClassVidS, vantik::kKindFram, payload};
        for (int i = 0; i < kBatch; ++i) {
            if (!vantik::send_message(*sender_, message)) {
                return false;
            }
        }
        return await_acknowledgement(sender_->sock);
    }

private:
    std::unique_ptr<vantik::Transport> sender_;
    std::unique_ptr<vantik::Transport> receiver_;
    std::thread drain_;
};

// The same bytes by plain send/recv: header, then payload, 3000 bytes per call at most,
// received into one reused buffer.
class RawLink {
public:
    RawLink() {
        drain_ = std::thread([this] {
            std::uint8_t header[vantik::kHeaderSize];
            Bytes buffer(kPayloadSize);
            for (;;) {
                for (int i = 0; i < kBatch; ++i) {
                    if (!raw_recv(pair_.receiver, header, sizeof header) ||
                        !raw_recv(pair_.receiver, buffer.data(), vantik::load_le32(header + 16))) {
                        return;
                    }
                    benchmark::DoNotOptimize(buffer.data());
                }
                acknowledge(pair_.receiver);
            }
        });
    }
    ~RawLink() {
        ::shutdown(pair_.sender, SHUT_WR);
        ::close(pair_.sender);
        drain_.join();
        ::close(pair_.receiver);
    }
    bool batch(const Bytes& payload) {
        std::uint8_t header[vantik::kHeaderSize] = {};
        vantik::store_le32(header + 16, static_cast<std::uint32_t>(payload.size()));
        for (int i = 0; i < kBatch; ++i) {
            if (!raw_send(pair_.sender, header, sizeof header) ||
                !raw_send(pair_.sender, payload.data(), payload.size())) {
                return false;
            }
        }
        return await_acknowledgement(pair_.sender);
    }

private:
    LoopbackPair pair_;
    std::thread drain_;
};

// Each iteration moves one raw batch and one framed batch of the same payload, timed
// apart, so a load change on the machine hits both sides alike.
void paired(benchmark::State& state, const Bytes& payload, int compression_off) {
    RawLink raw;
    FramedLink framed(compression_off);
    using Clock = std::chrono::steady_clock;
    Clock::duration raw_time{};
    Clock::duration framed_time{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool raw_ok = raw.batch(payload);
        auto t1 = Clock::now();
        bool framed_ok = framed.batch(payload);
        auto t2 = Clock::now();
        if (!raw_ok || !framed_ok) {
            state.SkipWithError("link lost");
            break;
        }
        raw_time += t1 - t0;
        framed_time += t2 - t1;
    }
    double bytes = static_cast<double>(state.iterations()) * kBatch * kPayloadSize;
    double raw_seconds = std::chrono::duration<double>(raw_time).count();
    double framed_seconds = std::chrono::duration<double>(framed_time).count();
    if (raw_seconds > 0 && framed_seconds > 0) {
        state.counters["raw_MBps"] = bytes / raw_seconds / 1e6;
        state.counters["framed_MBps"] = bytes / framed_seconds / 1e6;
        state.counters["ratio"] = raw_seconds / framed_seconds;
    }
}

const Bytes& random_bytes() {
    static const Bytes payload = random_payload();
    return payload;
}

const Bytes& text_bytes() {
    static const Bytes payload = text_payload();
    return payload;
}

void BM_RandomSwitchOff(benchmark::State& state) {
    paired(state, random_bytes(), 1);
}
void BM_RandomSwitchOn(benchmark::State& state) {
    paired(state, random_bytes(), 0);
}
void BM_TextSwitchOff(benchmark::State& state) {
    paired(state, text_bytes(), 1);
}
void BM_TextCompressed(benchmark::State& state) {
    paired(state, text_bytes(), 0);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_RandomSwitchOff)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_TextSwitchOff)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_RandomSwitchOn)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_TextCompressed)->UseRealTime()->Repetitions(kRepetitions);

// Counters of every finished repetition, by benchmark function and counter name.
std::map<std::string, std::map<std::string, std::vector<double>>> g_counters;

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            for (const auto& [name, counter] : run.counters) {
                g_counters[run.run_name.function_name][name].push_back(counter.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print_summary() {
    struct Row {
        const char* function;
        const char* label;
    };
    const Row rows[] = {
        {"BM_RandomSwitchOff", "random, switch off"},
        {"BM_TextSwitchOff", "text, switch off"},
        {"BM_RandomSwitchOn", "random, switch on"},
        {"BM_TextCompressed", "text, compressed"},
    };
    std::printf("\n%-24s %12s %12s %8s   (medians of %d repetitions)\n", "100 KiB payloads",
                "framed MB/s", "raw MB/s", "ratio", kRepetitions);
    for (const Row& row : rows) {
        auto& counters = g_counters[row.function];
        std::printf("%-24s %12.1f %12.1f %8.3f\n", row.label, median(counters["framed_MBps"]),
                    median(counters["raw_MBps"]), median(counters["ratio"]));
    }
    std::printf("goal: framed / raw >= 0.9 for uncompressed payloads (switch off)\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_summary();
    return 0;
}
