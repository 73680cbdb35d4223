/*
 * Checks read_wav_file, write_wav_file and the WavFileBackend devices, each test in a fresh
 * temporary folder. The byte helpers build little-endian RIFF/WAVE files by hand, so the reader
 * can be fed chunks in odd orders, sizes that disagree with the content and formats it must
 * refuse. A written file must read back exactly, with a 44-byte header. The backend tests run
 * capture into playback through the coder and check which opens are refused.
 */
#include "core/audio/wav_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "audio_test_support.h"
#include "core/audio/audio_capture.h"
#include "core/audio/audio_playback.h"
#include "core/audio/wav_file_backend.h"

namespace vantik {
namespace {

using test::StderrCapture;
using test::wait_until;

// A scratch folder removed after each test.
class WavTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantik-wav-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    void write_bytes(const std::string& file, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path dir_;
};

// Little-endian, keeping only the low 16 bits: 0x1234 becomes 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low half first: 8000 (0x1F40) becomes 40 1F 00 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The declared size is written as given and may disagree with body.size(); no pad byte is added
// after an odd body.
void chunk(std::vector<std::uint8_t>& out, const char* id, const std::vector<std::uint8_t>& body,
           std::uint32_t declared) {
    // Only the first four characters of id are copied, so each id passed must have at least four.
    out.insert(out.end(), id, id + 4);
    put32(out, declared);
    out.insert(out.end(), body.begin(), body.end());
}

// A 16-byte PCM format body: for 8000 Hz, one channel, 16 bits it gives a byte rate of 16000 and a
// block align of 2.
std::vector<std::uint8_t> fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                   std::uint16_t bits) {
    std::vector<std::uint8_t> body;
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    // Computed in 32 bits; a rate of zero gives a byte rate of zero.
    put32(body, rate * channels * bits / 8);
    put16(body, static_cast<std::uint16_t>(channels * bits / 8));
    put16(body, bits);
    return body;
}

std::vector<std::uint8_t> riff(const std::vector<std::uint8_t>& chunks) {
    std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
    // The RIFF size counts the four "WAVE" bytes plus every chunk.
    put32(out, static_cast<std::uint32_t>(chunks.size() + 4));
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

TEST_F(WavTest, WrittenFilesReadBackWithTheirFormat) {
    const WavFormat formats[] = {{11025, 1}, {22050, 2}, {44100, 2}};
    for (const WavFormat& format : formats) {
        const std::vector<std::uint8_t> pcm =
            test::sine_pcm(format.sample_rate, format.channels, 999);
        std::string error;
        ASSERT_TRUE(write_wav_file(path("a.wav"), format, pcm.data(), pcm.size(), &error)) << error;
        WavFormat read_format;
        std::vector<std::uint8_t> read_pcm;
        ASSERT_TRUE(read_wav_file(path("a.wav"), read_format, read_pcm, &error)) << error;
        EXPECT_EQ(read_format.sample_rate, format.sample_rate);
        EXPECT_EQ(read_format.channels, format.channels);
        EXPECT_EQ(read_pcm, pcm);
        // The file must hold only the 44-byte header and the samples, with no other chunks.
        EXPECT_EQ(std::filesystem::file_size(path("a.wav")), 44 + pcm.size());
    }
}

TEST_F(WavTest, ReaderSkipsOtherChunksAndStopsAtTheEndOfAShortFile) {
    const std::vector<std::uint8_t> pcm = {1, 0, 2, 0, 3, 0, 4, 0};
    std::vector<std::uint8_t> chunks;
    // Four body bytes with a declared size of 3: the reader must round the skip up to 4 to reach
    // the next chunk.
    chunk(chunks, "LIST", {'a', 'b', 'c', 0}, 3);  // odd size: a pad byte follows
    // The extension that follows: a size of 22, 16 valid bits, a channel mask of 4, then the
    // sub-format.
    std::vector<std::uint8_t> extensible = fmt_body(0xFFFE, 1, 8000, 16);
    put16(extensible, 22);
    put16(extensible, 16);
    put32(extensible, 4);
    put16(extensible, 1);  // the PCM sub-format
    // 16 + 2 + 2 + 4 + 2 = 26 bytes so far; the resize fills the rest of the sub-format with zeros
    // up to 40.
    extensible.resize(40);
    chunk(chunks, "fmt ", extensible, 40);
    chunk(chunks, "data", pcm, 1000000);  // claims more than the file holds
    write_bytes(path("b.wav"), riff(chunks));

    WavFormat format;
    std::vector<std::uint8_t> read_pcm;
    std::string error;
    ASSERT_TRUE(read_wav_file(path("b.wav"), format, read_pcm, &error)) << error;
    EXPECT_EQ(format.sample_rate, 8000u);
    EXPECT_EQ(format.channels, 1);
    // Only the 8 bytes really present come back, despite the declared million.
    EXPECT_EQ(read_pcm, pcm);
}

TEST_F(WavTest, ReaderRefusesWhatIsNotSixteenBitPcm) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Wraps one format body with a 4-byte data chunk, so each case differs only in its format.
    auto with_format = [](std::vector<std::uint8_t> body) {
        std::vector<std::uint8_t> chunks;
        chunk(chunks, "fmt ", body, static_cast<std::uint32_t>(body.size()));
        chunk(chunks, "data", {0, 0, 0, 0}, 4);
        return riff(chunks);
    };
    // The format is valid but comes after the data, which must still be refused.
    std::vector<std::uint8_t> data_first;
    chunk(data_first, "data", {0, 0}, 2);
    chunk(data_first, "fmt ", fmt_body(1, 1, 8000, 16), 16);
    std::vector<std::uint8_t> no_data;
    chunk(no_data, "fmt ", fmt_body(1, 1, 8000, 16), 16);
    const Case cases[] = {
        {"empty file", {}},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"8-bit samples", with_format(fmt_body(1, 1, 8000, 8))},
        {"three channels", with_format(fmt_body(1, 3, 8000, 16))},
        {"floating point", with_format(fmt_body(3, 1, 8000, 32))},
        {"rate zero", with_format(fmt_body(1, 1, 0, 16))},
        {"format chunk too short", with_format({1, 0, 1, 0})},
        {"data before format", riff(data_first)},
        {"no data chunk", riff(no_data)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(path("bad.wav"), c.bytes);
        WavFormat format;
        std::vector<std::uint8_t> pcm;
        std::string error;
        EXPECT_FALSE(read_wav_file(path("bad.wav"), format, pcm, &error));
        // Every refusal must name the file it was given.
        EXPECT_NE(error.find("bad.wav"), std::string::npos) << error;
    }
    std::string error;
    WavFormat format;
    std::vector<std::uint8_t> pcm;
    // A missing file and a missing folder are refused; only the false result is checked here.
    EXPECT_FALSE(read_wav_file(path("missing.wav"), format, pcm, &error));
    EXPECT_FALSE(write_wav_file(path("no/such/dir.wav"), {8000, 1}, nullptr, 0, &error));
}

// The microphone reads a WAV file in real time; what it hears goes through the coder and out
// through a playback that writes another WAV file.
TEST_F(WavTest, FileMicrophoneToFileSpeakerCarriesTheSoundInOrder) {
    const std::size_t blocks = 30;  // more than playback holds back (25), about 2 s
    // Blocks of 384 coded bytes are expected from capture, as in the sound file version of this
    // test.
    const std::vector<std::uint8_t> pcm = test::sine_pcm(11025, 1, blocks * 768);
    ASSERT_TRUE(write_wav_file(path("in.wav"), {11025, 1}, pcm.data(), pcm.size(), nullptr));
    WavFileBackend microphone(path("in.wav"), "");
    WavFileBackend speaker("", path("out.wav"));

    StderrCapture underflow_lines;
    std::string error;
    auto capture = audio_capture_open(microphone, 11025, 1, &error);
    ASSERT_TRUE(capture) << error;
    auto playback = audio_playback_open(speaker, 11025, 1, &error);
    ASSERT_TRUE(playback) << error;

    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(wait_until([&] {
        while (audio_capture_read(*capture, block)) {
            EXPECT_EQ(block.size(), 384u);
            sent.insert(sent.end(), block.begin(), block.end());
            EXPECT_TRUE(audio_playback_write(*playback, block.data(),
                                             static_cast<std::uint32_t>(block.size())));
        }
        return audio_capture_finished(*capture);
    }));
    audio_capture_close(std::move(capture));
    EXPECT_EQ(sent, test::encode_all(1, pcm));

    ASSERT_TRUE(test::flush_playback(*playback, underflow_lines));
    audio_playback_close(std::move(playback));
    WavFormat format;
    std::vector<std::uint8_t> played;
    ASSERT_TRUE(read_wav_file(path("out.wav"), format, played, &error)) << error;
    EXPECT_EQ(format.sample_rate, 11025u);
    EXPECT_EQ(format.channels, 1);
    const std::vector<std::uint8_t> expected = test::decode_all(1, sent);
    ASSERT_GE(played.size(), expected.size());
    // Everything after the decoded length is the playback's flush and is not compared.
    played.resize(expected.size());  // what follows is the flush
    EXPECT_EQ(played, expected);
}

// Unlike the sound file microphone, the WAV microphone is expected to refuse a rate or channel
// count that differs from the file's.
TEST_F(WavTest, FileDevicesRefuseWhatTheyCannotDo) {
    const std::vector<std::uint8_t> pcm = test::sine_pcm(11025, 1, 100);
    ASSERT_TRUE(write_wav_file(path("in.wav"), {11025, 1}, pcm.data(), pcm.size(), nullptr));
    struct Case {
        const char* what;
        std::string input;
        std::uint32_t rate;
        int channels;
    };
    const Case inputs[] = {
        {"other rate than the file", path("in.wav"), 22050, 1},
        {"other channels than the file", path("in.wav"), 11025, 2},
        {"missing file", path("none.wav"), 11025, 1},
        {"no file given", "", 11025, 1},
    };
    for (const Case& c : inputs) {
        SCOPED_TRACE(c.what);
        WavFileBackend backend(c.input, "");
        std::string error;
        EXPECT_EQ(audio_capture_open(backend, c.rate, c.channels, &error), nullptr);
        EXPECT_EQ(error, "Can't open audio input device");
    }
    // The input is valid and only the output folder is missing, so only the playback open fails.
    WavFileBackend no_speaker(path("in.wav"), path("no/such/dir.wav"));
    std::string error;
    EXPECT_EQ(audio_playback_open(no_speaker, 11025, 1, &error), nullptr);
    EXPECT_EQ(error, "Can't open audio output device");
}

}  // namespace
}  // namespace vantik
