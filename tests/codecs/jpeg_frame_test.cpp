#include "core/codecs/jpeg_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "core/codecs/jpeg_encode.h"

// Records the largest nothrow array allocation, the form the decoder allocates its picture
// with, so a test can show that a hostile header never asks for a huge block.
namespace {
std::atomic<std::size_t> largest_nothrow_array{0};
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    std::size_t seen = largest_nothrow_array.load();
    while (size > seen && !largest_nothrow_array.compare_exchange_weak(seen, size)) {
    }
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace vantik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A smooth picture whose every row and column differs, so a shifted row or a swapped channel
// shows up as a large error.
Bytes gradient_rgb(int width, int height) {
    Bytes rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
            p[2] = static_cast<std::uint8_t>(128 + (x - y) / 8);
        }
    }
    return rgb;
}

Bytes gradient_gray(int width, int height) {
    Bytes gray(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            gray[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>((x + 2 * y) * 255 / std::max(1, width + 2 * height));
        }
    }
    return gray;
}

double mean_abs_error(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += std::abs(int(a[i]) - int(b[i]));
    }
    return sum / double(n);
}

// Compresses with libjpeg directly, for streams the project's encoder does not make.
// tables_only writes an abbreviated stream holding only the tables.
Bytes compress_raw(const Bytes& pixels, int width, int height, int components, J_COLOR_SPACE space,
                   bool tables_only = false, bool optimize = false, bool progressive = false) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    cinfo.optimize_coding = optimize ? TRUE : FALSE;
    if (progressive) {
        jpeg_simple_progression(&cinfo);
    }
    if (tables_only) {
        jpeg_write_tables(&cinfo);
    } else {
        jpeg_start_compress(&cinfo, TRUE);
        const std::size_t row_bytes = static_cast<std::size_t>(width) * components;
        while (cinfo.next_scanline < cinfo.image_height) {
            auto row = const_cast<JSAMPROW>(pixels.data() + cinfo.next_scanline * row_bytes);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
    }
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Offset of the first byte after the marker FF `code`, or 0 when it is absent.
std::size_t find_marker(const Bytes& jpeg, std::uint8_t code) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) {
            return i + 2;
        }
    }
    return 0;
}

// Rewrites the frame header's size fields (big-endian height, then width), baseline or
// progressive.
Bytes with_frame_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    std::size_t sof = find_marker(jpeg, 0xC0);
    if (sof == 0) {
        sof = find_marker(jpeg, 0xC2);
    }
    EXPECT_NE(sof, 0u);
    jpeg[sof + 3] = static_cast<std::uint8_t>(height >> 8);
    jpeg[sof + 4] = static_cast<std::uint8_t>(height & 0xFF);
    jpeg[sof + 5] = static_cast<std::uint8_t>(width >> 8);
    jpeg[sof + 6] = static_cast<std::uint8_t>(width & 0xFF);
    return jpeg;
}

// The timing line is debug output: on for this test program unless a test switches it off,
// so the tests of damaged streams show that no line comes out for them.
[[maybe_unused]] const bool debug_output_switched_on = ::setenv("VANTIK_DEBUG", "1", 1) == 0;

// Runs `body` with standard error sent to a file, and returns what it wrote.
template <typename Body>
std::string capture_stderr(Body body) {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(file);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(file);
    return text;
}

struct Decoded {
    std::unique_ptr<std::uint8_t[]> picture;
    std::int32_t width = -7;  // sentinels: a failed decode must leave them alone
    std::int32_t height = -9;
};

Decoded decode(const Bytes& jpeg) {
    Decoded d;
    d.picture = decode_jpeg_frame(jpeg.data(), jpeg.size(), d.width, d.height);
    return d;
}

TEST(JpegFrame, ColourPictureIsTopDownRgb) {
    const int w = 64, h = 48;
    const Bytes rgb = gradient_rgb(w, h);
    const Decoded d = decode(encode_jpeg_rgb(rgb.data(), w, h, 95));
    ASSERT_NE(d.picture, nullptr);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_LT(mean_abs_error(d.picture.get(), rgb.data(), rgb.size()), 3.0);
}

TEST(JpegFrame, ChannelsComeInRedGreenBlueOrder) {
    // Three 16 x 16 squares: red, green, blue from left to right.
    const int w = 48, h = 16;
    Bytes rgb(static_cast<std::size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            rgb[(static_cast<std::size_t>(y) * w + x) * 3 + x / 16] = 255;
        }
    }
    const Decoded d = decode(encode_jpeg_rgb(rgb.data(), w, h, 95));
    ASSERT_NE(d.picture, nullptr);
    for (int square = 0; square < 3; ++square) {
        const std::uint8_t* p = &d.picture[(8 * static_cast<std::size_t>(w) + 16 * square + 8) * 3];
        for (int c = 0; c < 3; ++c) {
            if (c == square) {
                EXPECT_GT(p[c], 200) << "square " << square << " channel " << c;
            } else {
                EXPECT_LT(p[c], 60) << "square " << square << " channel " << c;
            }
        }
    }
}

TEST(JpegFrame, GrayscaleGivesEqualChannels) {
    const int w = 40, h = 30;
    const Bytes gray = gradient_gray(w, h);
    const Decoded d = decode(encode_jpeg_gray(gray.data(), w, h, 95));
    ASSERT_NE(d.picture, nullptr);
    ASSERT_EQ(d.width, w);
    ASSERT_EQ(d.height, h);
    Bytes red(gray.size());
    for (std::size_t i = 0; i < gray.size(); ++i) {
        const std::uint8_t* p = &d.picture[i * 3];
        ASSERT_EQ(p[0], p[1]) << "pixel " << i;
        ASSERT_EQ(p[0], p[2]) << "pixel " << i;
        red[i] = p[0];
    }
    EXPECT_LT(mean_abs_error(red.data(), gray.data(), gray.size()), 2.0);
}

TEST(JpegFrame, OnePixel) {
    const Bytes rgb = {200, 30, 90};
    const Decoded d = decode(encode_jpeg_rgb(rgb.data(), 1, 1, 100));
    ASSERT_NE(d.picture, nullptr);
    EXPECT_EQ(d.width, 1);
    EXPECT_EQ(d.height, 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(d.picture[c], rgb[c], 8) << "channel " << c;
    }
}

TEST(JpegFrame, OddWidthRowsHaveNoPadding) {
    // 641 pixels make rows of 1923 bytes; padding each row to 1924 would drift every row by
    // one more byte and ruin the lower part of the picture.
    const int w = 641, h = 480;
    const Bytes rgb = gradient_rgb(w, h);
    const Decoded d = decode(encode_jpeg_rgb(rgb.data(), w, h, 95));
    ASSERT_NE(d.picture, nullptr);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    const std::size_t row = 1923;
    for (int y : {0, 1, 240, 479}) {
        EXPECT_LT(mean_abs_error(&d.picture[y * row], &rgb[y * row], row), 3.0) << "row " << y;
    }
}

// Sets VANTIK_DEBUG for the life of the object (these tests run on one thread).
class DebugSwitch {
public:
    explicit DebugSwitch(const char* value) {
        if (const char* old = std::getenv("VANTIK_DEBUG")) {
            saved_ = old;
        }
        if (value != nullptr) {
            ::setenv("VANTIK_DEBUG", value, 1);
        } else {
            ::unsetenv("VANTIK_DEBUG");
        }
    }
    ~DebugSwitch() {
        if (saved_) {
            ::setenv("VANTIK_DEBUG", saved_->c_str(), 1);
        } else {
            ::unsetenv("VANTIK_DEBUG");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST(JpegFrame, TimingLineAfterEachDecodedFrameOnlyWhileDebugging) {
    const int w = 640, h = 480;
    const Bytes jpeg = encode_jpeg_rgb(gradient_rgb(w, h).data(), w, h, 80);
    for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
        DebugSwitch off(value);
        Decoded d;
        EXPECT_EQ(capture_stderr([&] { d = decode(jpeg); }), "") << (value ? value : "unset");
        EXPECT_NE(d.picture, nullptr);
    }
    DebugSwitch on("1");
    Decoded d;
    const std::string line = capture_stderr([&] { d = decode(jpeg); });
    ASSERT_NE(d.picture, nullptr);
    EXPECT_TRUE(std::regex_match(
        line, std::regex("Frame decompression time = [0-9]+ ms, input length = " +
                         std::to_string(jpeg.size()) + ", output length = 921600\n")))
        << line;
}

TEST(JpegFrame, BytesAfterEndAreIgnored) {
    const int w = 32, h = 24;
    const Bytes jpeg = encode_jpeg_rgb(gradient_rgb(w, h).data(), w, h, 90);
    Bytes padded = jpeg;
    for (std::uint8_t b : {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0xFF, 0xD9, 0x42}) {
        padded.push_back(b);
    }
    const Decoded plain = decode(jpeg);
    const Decoded extra = decode(padded);
    ASSERT_NE(plain.picture, nullptr);
    ASSERT_NE(extra.picture, nullptr);
    EXPECT_EQ(extra.width, w);
    EXPECT_EQ(extra.height, h);
    EXPECT_TRUE(
        std::equal(plain.picture.get(), plain.picture.get() + w * h * 3, extra.picture.get()));
}

TEST(JpegFrame, RefusedStreamsGiveNullSilently) {
    const int w = 32, h = 24;
    const Bytes rgb = gradient_rgb(w, h);
    const Bytes good = encode_jpeg_rgb(rgb.data(), w, h, 90);
    ASSERT_GT(good.size(), 100u);
    ASSERT_EQ(good[good.size() - 2], 0xFF);
    ASSERT_EQ(good[good.size() - 1], 0xD9);

    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    Bytes no_soi = good;
    no_soi[1] = 0x00;
    // An APP1 segment claiming more bytes than the stream holds makes the library skip past
    // the end of the buffer.
    Bytes long_segment(good.begin(), good.begin() + 2);
    for (std::uint8_t b : {0xFF, 0xE1, 0xFF, 0xF0}) {
        long_segment.push_back(b);
    }
    long_segment.insert(long_segment.end(), good.begin() + 2, good.end());
    Bytes cmyk_pixels(static_cast<std::size_t>(w) * h * 4, 0x80);

    const struct {
        const char* name;
        Bytes jpeg;
    } cases[] = {
        {"cut one byte before EOI", cut(good.size() - 1)},
        {"cut before the EOI marker", cut(good.size() - 2)},
        {"cut in the middle", cut(good.size() / 2)},
        {"cut after the start of scan", cut(find_marker(good, 0xDA) + 12)},
        {"SOI only", cut(2)},
        {"empty", {}},
        {"no SOI", no_soi},
        {"segment longer than the stream", long_segment},
        {"zero width", with_frame_size(good, 0, h)},
        {"tables only", compress_raw({}, w, h, 3, JCS_RGB, true)},
        {"CMYK", compress_raw(cmyk_pixels, w, h, 4, JCS_CMYK)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        const std::string printed = capture_stderr([&] { d = decode(c.jpeg); });
        EXPECT_EQ(d.picture, nullptr);
        EXPECT_EQ(d.width, -7);
        EXPECT_EQ(d.height, -9);
        EXPECT_EQ(printed, "");
    }
}

TEST(JpegFrame, OversizedHeadersRefusedBeforeAllocating) {
    // A tiny stream whose frame header claims a huge picture: it must be refused without
    // asking for the picture's memory.
    const Bytes gray(64, 0x80);
    const Bytes small = compress_raw(gray, 8, 8, 1, JCS_GRAYSCALE, false, true);
    const struct {
        std::uint16_t width, height;
    } sizes[] = {{60000, 60000}, {16385, 8}, {8, 16385}, {16384, 5462}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
        const Bytes hostile = with_frame_size(small, s.width, s.height);
        ASSERT_LT(hostile.size(), 400u);
        largest_nothrow_array = 0;
        const Decoded d = decode(hostile);
        EXPECT_EQ(d.picture, nullptr);
        EXPECT_EQ(d.width, -7);
        EXPECT_LT(largest_nothrow_array.load(), std::size_t{1} << 20);
    }
}

// A stream whose EOI comes before its picture is complete is refused, not padded with
// grey: a short scan under a bigger frame header, a progressive frame missing its later
// scans. Whatever the header claims, the decoder's memory stays small.
TEST(JpegFrame, StreamsEndingBeforeThePictureIsCompleteAreRefused) {
    const Bytes gray(64, 0x80);
    const Bytes baseline = compress_raw(gray, 8, 8, 1, JCS_GRAYSCALE, false, true);
    const Bytes progressive = compress_raw(gray, 8, 8, 1, JCS_GRAYSCALE, false, true, true);
    const Bytes rgb = gradient_rgb(64, 48);
    const Bytes full_progressive = compress_raw(rgb, 64, 48, 3, JCS_RGB, false, false, true);
    // Only the first scan (DC of every component), then EOI.
    Bytes first_scan_only(
        full_progressive.begin(),
        full_progressive.begin() +
            static_cast<std::ptrdiff_t>(
                find_marker(
                    Bytes(full_progressive.begin() +
                              static_cast<std::ptrdiff_t>(find_marker(full_progressive, 0xDA)),
                          full_progressive.end()),
                    0xC4) +
                find_marker(full_progressive, 0xDA) - 2));
    first_scan_only.insert(first_scan_only.end(), {0xFF, 0xD9});

    const struct {
        const char* name;
        Bytes jpeg;
    } cases[] = {
        {"baseline claiming 1024 x 1024", with_frame_size(baseline, 1024, 1024)},
        {"baseline claiming 16384 x 5461", with_frame_size(baseline, 16384, 5461)},
        {"progressive claiming 1024 x 1024", with_frame_size(progressive, 1024, 1024)},
        {"progressive claiming 16384 x 5461", with_frame_size(progressive, 16384, 5461)},
        {"progressive with its first scan only", first_scan_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        largest_nothrow_array = 0;
        const Decoded d = decode(c.jpeg);
        EXPECT_EQ(d.picture, nullptr);
        EXPECT_EQ(d.width, -7);
        EXPECT_LE(largest_nothrow_array.load(), kJpegSmallPicture);
    }
    // The same streams whole still decode.
    EXPECT_NE(decode(baseline).picture, nullptr);
    EXPECT_NE(decode(progressive).picture, nullptr);
    EXPECT_NE(decode(full_progressive).picture, nullptr);
}

// A camera's 4K frames decode, baseline and progressive, within the decoder's limits.
TEST(JpegFrame, FourKFramesDecode) {
    const int w = 3840, h = 2160;
    const Bytes rgb = gradient_rgb(w, h);
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        const Decoded d = decode(compress_raw(rgb, w, h, 3, JCS_RGB, false, false, progressive));
        ASSERT_NE(d.picture, nullptr);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
    }
}

// The header alone: the size of any stream the decoder takes, nothing for a header it
// refuses. Image data is not looked at, so a stream cut inside it still has a size.
TEST(JpegFrame, SizeFromTheHeaderOnly) {
    const int w = 40, h = 24;
    const Bytes rgb = gradient_rgb(w, h);
    const Bytes good = encode_jpeg_rgb(rgb.data(), w, h, 90);
    const Bytes cut_in_data(good.begin(), good.begin() + find_marker(good, 0xDA) + 12);
    const Bytes cut_in_header(good.begin(), good.begin() + find_marker(good, 0xC0) + 4);
    const Bytes gray(64, 0x80);
    const Bytes small = compress_raw(gray, 8, 8, 1, JCS_GRAYSCALE, false, true);
    const struct {
        const char* name;
        Bytes jpeg;
        bool sized;
    } cases[] = {
        {"whole stream", good, true},
        {"cut in the image data", cut_in_data, true},
        {"cut in the frame header", cut_in_header, false},
        {"empty", {}, false},
        {"zero width", with_frame_size(good, 0, h), false},
        {"tables only", compress_raw({}, w, h, 3, JCS_RGB, true), false},
        {"oversized", with_frame_size(small, 16385, 8), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t width = -7;
        std::int32_t height = -9;
        const std::string printed = capture_stderr([&] {
            EXPECT_EQ(read_jpeg_size(c.jpeg.data(), c.jpeg.size(), width, height), c.sized);
        });
        EXPECT_EQ(width, c.sized ? w : -7);
        EXPECT_EQ(height, c.sized ? h : -9);
        EXPECT_EQ(printed, "");
    }
}

TEST(JpegFrame, WidestAcceptedSideDecodes) {
    const int widest = static_cast<int>(kMaxJpegFrameSide);
    for (int w : {widest, widest + 1}) {
        SCOPED_TRACE(w);
        const Bytes gray(static_cast<std::size_t>(w), 0x40);
        const Decoded d = decode(encode_jpeg_gray(gray.data(), w, 1, 75));
        if (w == widest) {
            ASSERT_NE(d.picture, nullptr);
            EXPECT_EQ(d.width, w);
            EXPECT_EQ(d.height, 1);
        } else {
            EXPECT_EQ(d.picture, nullptr);
        }
    }
}

TEST(JpegFrame, DamagedBytesNeverCrash) {
    // Each byte in turn is flipped; whatever the library makes of it, the call either fails
    // or returns a picture of the size it reports, and never reads outside the stream.
    const int w = 48, h = 32;
    const Bytes good = encode_jpeg_rgb(gradient_rgb(w, h).data(), w, h, 85);
    for (std::size_t i = 0; i < good.size(); i += 3) {
        Bytes damaged = good;
        damaged[i] ^= 0xFF;
        Decoded d;
        capture_stderr([&] { d = decode(damaged); });
        if (d.picture != nullptr) {
            ASSERT_GT(d.width, 0) << "byte " << i;
            ASSERT_GT(d.height, 0) << "byte " << i;
            // Touch every byte so a short block would be noticed under the sanitizers.
            unsigned sum = 0;
            for (std::size_t k = 0; k < std::size_t(d.width) * d.height * 3; ++k) {
                sum += d.picture[k];
            }
            (void)sum;
        } else {
            ASSERT_EQ(d.width, -7) << "byte " << i;
        }
    }
}

TEST(JpegFrame, ThreadsDecodeAtTheSameTime) {
    const int w = 160, h = 120;
    const Bytes jpeg = encode_jpeg_rgb(gradient_rgb(w, h).data(), w, h, 80);
    const Decoded reference = decode(jpeg);
    ASSERT_NE(reference.picture, nullptr);
    std::atomic<int> mismatches{0};
    capture_stderr([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) {
                    const Decoded d = decode(jpeg);
                    if (d.picture == nullptr ||
                        !std::equal(d.picture.get(), d.picture.get() + w * h * 3,
                                    reference.picture.get())) {
                        ++mismatches;
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    });
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(JpegEncoder, RejectsBadSizesAndStaysUsable) {
    JpegEncoder encoder;
    const Bytes rgb = gradient_rgb(20, 10);
    const struct { int width, height; } bad[] = {{0, 10}, {20, 0}, {-3, 10}, {65501, 1}};
    for (const auto& b : bad) {
        SCOPED_TRACE(std::to_string(b.width) + " x " + std::to_string(b.height));
        EXPECT_TRUE(encoder.encode_rgb(rgb.data(), b.width, b.height, 80).empty());
        const Decoded d = decode(encoder.encode_rgb(rgb.data(), 20, 10, 80));
        ASSERT_NE(d.picture, nullptr);
        EXPECT_EQ(d.width, 20);
        EXPECT_EQ(d.height, 10);
    }
}

TEST(JpegEncoder, ReusedAcrossSizesAndQualities) {
    JpegEncoder encoder;
    const struct {
        int width, height, quality;
        bool gray;
    } frames[] = {{640, 480, 80, false}, {17, 9, 0, false},     {320, 240, 1000, true},
                  {1, 1, 50, true},      {800, 600, 30, false}, {640, 480, 80, false}};
    for (const auto& f : frames) {
        SCOPED_TRACE(std::to_string(f.width) + " x " + std::to_string(f.height));
        const Bytes jpeg = f.gray ? encoder.encode_gray(gradient_gray(f.width, f.height).data(),
                                                        f.width, f.height, f.quality)
                                  : encoder.encode_rgb(gradient_rgb(f.width, f.height).data(),
                                                       f.width, f.height, f.quality);
        ASSERT_GE(jpeg.size(), 4u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
        Decoded d;
        capture_stderr([&] { d = decode(jpeg); });
        ASSERT_NE(d.picture, nullptr);
        EXPECT_EQ(d.width, f.width);
        EXPECT_EQ(d.height, f.height);
    }
}

}  // namespace
}  // namespace vantik
