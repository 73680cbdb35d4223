// Framed-message throughput over loopback TCP against a baseline in the same run: raw
// send/recv of the same bytes (a 24-byte header, then the payload) with the same
// 3000-byte chunking into a reused buffer. Payloads are 100 KiB: random bytes with the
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
#include <cstdio>
#include <cstring>
#include <map>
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

void count_bytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kPayloadSize));
}

void acknowledge(int sock) {
    char ack = 'k';
    ::send(sock, &ack, 1, MSG_NOSIGNAL);
}

bool await_acknowledgement(int sock) {
    char ack;
    return ::recv(sock, &ack, 1, 0) == 1;
}

void framed(benchmark::State& state, const Bytes& payload, int compression_off) {
    LoopbackPair pair;
    auto sender = vantik::transport_adopt(pair.sender, INADDR_LOOPBACK, 0);
    auto receiver = vantik::transport_adopt(pair.receiver, INADDR_LOOPBACK, 0);
    sender->compression_off = compression_off;
    std::thread drain([&] {
        vantik::Message message;
        for (;;) {
            for (int i = 0; i < kBatch; ++i) {
                if (!vantik::receive_message(*receiver, message)) {
                    return;
                }
                benchmark::DoNotOptimize(message.payload.data());
            }
            acknowledge(receiver->sock);
        }
    });
    vantik::OutgoingMessage message{vantik::kClassVidS, vantik::kKindFram, payload};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!vantik::send_message(*sender, message)) {
                state.SkipWithError("send failed");
            }
        }
        if (!await_acknowledgement(sender->sock)) {
            state.SkipWithError("link lost");
        }
    }
    vantik::transport_close(std::move(sender));
    drain.join();
    vantik::transport_close(std::move(receiver));
    count_bytes(state);
}

void raw(benchmark::State& state, const Bytes& payload) {
    LoopbackPair pair;
    std::uint8_t header[vantik::kHeaderSize] = {};
    vantik::store_le32(header + 16, static_cast<std::uint32_t>(payload.size()));
    std::thread drain([&] {
        std::uint8_t in_header[vantik::kHeaderSize];
        Bytes buffer(kPayloadSize);
        for (;;) {
            for (int i = 0; i < kBatch; ++i) {
                if (!raw_recv(pair.receiver, in_header, sizeof in_header) ||
                    !raw_recv(pair.receiver, buffer.data(), vantik::load_le32(in_header + 16))) {
                    return;
                }
                benchmark::DoNotOptimize(buffer.data());
            }
            acknowledge(pair.receiver);
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!raw_send(pair.sender, header, sizeof header) ||
                !raw_send(pair.sender, payload.data(), payload.size())) {
                state.SkipWithError("send failed");
            }
        }
        if (!await_acknowledgement(pair.sender)) {
            state.SkipWithError("link lost");
        }
    }
    ::shutdown(pair.sender, SHUT_WR);
    ::close(pair.sender);
    drain.join();
    ::close(pair.receiver);
    count_bytes(state);
}

const Bytes& random_bytes() {
    static const Bytes payload = random_payload();
    return payload;
}

const Bytes& text_bytes() {
    static const Bytes payload = text_payload();
    return payload;
}

void BM_RawRandom(benchmark::State& state) {
    raw(state, random_bytes());
}
void BM_FramedRandomSwitchOn(benchmark::State& state) {
    framed(state, random_bytes(), 0);
}
void BM_FramedRandomSwitchOff(benchmark::State& state) {
    framed(state, random_bytes(), 1);
}
void BM_RawText(benchmark::State& state) {
    raw(state, text_bytes());
}
void BM_FramedTextSwitchOff(benchmark::State& state) {
    framed(state, text_bytes(), 1);
}
void BM_FramedTextCompressed(benchmark::State& state) {
    framed(state, text_bytes(), 0);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_RawRandom)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_FramedRandomSwitchOff)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_FramedRandomSwitchOn)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_RawText)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_FramedTextSwitchOff)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_FramedTextCompressed)->UseRealTime()->Repetitions(kRepetitions);

// Payload rates in MB/s of every finished repetition, by benchmark function.
std::map<std::string, std::vector<double>> g_rates;

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto rate = run.counters.find("bytes_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
                rate != run.counters.end()) {
                g_rates[run.run_name.function_name].push_back(rate->second.value / 1e6);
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
        const char* framed;
        const char* raw;
    };
    const Row rows[] = {
        {"BM_FramedRandomSwitchOff", "BM_RawRandom"},
        {"BM_FramedRandomSwitchOn", "BM_RawRandom"},
        {"BM_FramedTextSwitchOff", "BM_RawText"},
        {"BM_FramedTextCompressed", "BM_RawText"},
    };
    std::printf("\n%-26s %12s %12s %8s\n", "100 KiB payloads", "framed MB/s", "raw MB/s", "ratio");
    for (const Row& row : rows) {
        double framed_rate = median(g_rates[row.framed]);
        double raw_rate = median(g_rates[row.raw]);
        std::printf("%-26s %12.1f %12.1f %8.3f\n", row.framed, framed_rate, raw_rate,
                    raw_rate > 0 ? framed_rate / raw_rate : 0.0);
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
