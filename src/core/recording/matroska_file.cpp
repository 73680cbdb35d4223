/*
 * Writes a Matroska file directly with POSIX calls. create() lays out the EBML header, a Segment
 * of unknown size, a 96-byte Void held for the SeekHead, and Info and Tracks, and it records the
 * file offset of every value that is rewritten later. add_block() queues each block as a piece (a
 * copied head plus a borrowed body), and flush() sends the pieces in order with writev, moving
 * written_ only past pieces that reached the file whole. finish() cuts the file at a known
 * boundary, writes the Cues and then patches the SeekHead, duration and Segment size in place with
 * pwrite.
 */
#include "core/recording/matroska_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

namespace vantik {

namespace {

// Element IDs, with their length marker bits, as the format defines them.
enum : std::uint32_t {
    kEbml = 0x1A45DFA3,
    kEbmlVersion = 0x4286,
    kEbmlReadVersion = 0x42F7,
    kEbmlMaxIdLength = 0x42F2,
    kEbmlMaxSizeLength = 0x42F3,
    kDocType = 0x4282,
    kDocTypeVersion = 0x4287,
    kDocTypeReadVersion = 0x4285,
    kSegment = 0x18538067,
    kSeekHead = 0x114D9B74,
    kSeek = 0x4DBB,
    kSeekId = 0x53AB,
    kSeekPosition = 0x53AC,
    kInfo = 0x1549A966,
    kTimestampScale = 0x2AD7B1,
    kMuxingApp = 0x4D80,
    kWritingApp = 0x5741,
    kDuration = 0x4489,
    kTracks = 0x1654AE6B,
    kTrackEntry = 0xAE,
    kTrackNumber = 0xD7,
    kTrackUid = 0x73C5,
    kTrackType = 0x83,
    kFlagLacing = 0x9C,
    kName = 0x536E,
    kCodecId = 0x86,
    kVideo = 0xE0,
    kPixelWidth = 0xB0,
    kPixelHeight = 0xBA,
    kAudio = 0xE1,
    kSamplingFrequency = 0xB5,
    kChannels = 0x9F,
    kBitDepth = 0x6264,
    kCluster = 0x1F43B675,
    kTimestamp = 0xE7,
    kSimpleBlock = 0xA3,
    kCues = 0x1C53BB6B,
    kCuePoint = 0xBB,
    kCueTime = 0xB3,
    kCueTrackPositions = 0xB7,
    kCueTrack = 0xF7,
    kCueClusterPosition = 0xF1,
    kCueRelativePosition = 0xF0,
    kVoid = 0xEC,
};

// Room kept after the segment's start for the index of its parts, written last.
constexpr std::size_t kSeekHeadRoom = 96;
// A new cluster starts after this much time or this many bytes.
constexpr std::int64_t kClusterMs = 1000;
constexpr std::uint64_t kClusterBytes = 4 << 20;
// A size field patched once the size is known: 8 bytes.
constexpr std::uint64_t kUnknownSize = 0x01FFFFFFFFFFFFFF;

using Bytes = std::vector<std::uint8_t>;

// The IDs already carry their length marker, so the byte count follows from the value alone:
// kCluster 0x1F43B675 goes out as four bytes and kSimpleBlock 0xA3 as one, most significant byte
// first.
void put_id(Bytes& out, std::uint32_t id) {
    int length = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    for (int i = length - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    }
}

// A size as an EBML variable-length number, in the fewest bytes, or in 8 when `wide`.
void put_size(Bytes& out, std::uint64_t size, bool wide = false) {
    int length = 1;
    // A length of n bytes holds 7n value bits, and the value with all of them set is never chosen,
    // so 126 fits one byte as 0xFE while 127 needs two, 0x40 0x7F.
    while (!wide && length < 8 && size >= (std::uint64_t{1} << (7 * length)) - 1) {
        ++length;
    }
    if (wide) {
        length = 8;
    }
    // The marker bit sits just above the value bits; kUnknownSize already has all its value bits
    // set, so with `wide` it becomes 0x01 followed by seven 0xFF bytes.
    const std::uint64_t coded = size | (std::uint64_t{1} << (7 * length));
    for (int i = length - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(coded >> (8 * i)));
    }
}

void put_element(Bytes& out, std::uint32_t id, const Bytes& body) {
    put_id(out, id);
    put_size(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// Without a `length`, the value takes the fewest big-endian bytes, at least one: 0 becomes a
// single zero byte and 300 becomes 0x01 0x2C. A fixed `length` gives a value of known size that
// can be rewritten in place later.
void put_uint(Bytes& out, std::uint32_t id, std::uint64_t value, int length = 0) {
    if (length == 0) {
        length = 1;
        while (length < 8 && (value >> (8 * length)) != 0) {
            ++length;
        }
    }
    Bytes body;
    for (int i = length - 1; i >= 0; --i) {
        body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    put_element(out, id, body);
}

// The double's bits go out as an 8-byte big-endian integer, so the value always takes exactly 8
// bytes, which create() relies on for duration_value_.
void put_float(Bytes& out, std::uint32_t id, double value) {
    put_uint(out, id, std::bit_cast<std::uint64_t>(value), 8);
}

void put_text(Bytes& out, std::uint32_t id, const std::string& text) {
    put_element(out, id, Bytes(text.begin(), text.end()));
}

void put_void(Bytes& out, std::size_t total) {
    // total >= 2 and < 128: the ID, one size byte and zeros.
    out.push_back(kVoid);
    // Below 128, total - 2 is at most 125, so put_size uses one byte and the element spans exactly
    // `total` bytes; kSeekHeadRoom 96 gives 0xEC, 0xDE and 94 zeros.
    put_size(out, total - 2);
    out.insert(out.end(), total - 2, 0);
}

std::string errno_text(int code) {
    return std::strerror(code);
}

}  // namespace

// Only closes the descriptor, with nothing pending flushed and no ending written; finish() sets
// fd_ to -1 so it is not closed twice.
MatroskaFile::~MatroskaFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool MatroskaFile::create(const std::string& path, const std::vector<MatroskaSoundTrack>& sound,
                          std::string* error) {
    // An existing file is emptied, so every offset recorded below counts from the file's start.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        *error = errno_text(errno);
        return false;
    }
    Bytes head;
    Bytes ebml;
    put_uint(ebml, kEbmlVersion, 1);
    put_uint(ebml, kEbmlReadVersion, 1);
    put_uint(ebml, kEbmlMaxIdLength, 4);
    put_uint(ebml, kEbmlMaxSizeLength, 8);
    put_text(ebml, kDocType, "matroska");
    put_uint(ebml, kDocTypeVersion, 4);
    put_uint(ebml, kDocTypeReadVersion, 2);
    put_element(head, kEbml, ebml);
    put_id(head, kSegment);
    put_size(head, kUnknownSize, true);
    // SeekPosition and CueClusterPosition are stored relative to this offset, and the 8-byte size
    // just before it is patched by write_ending().
    segment_data_ = head.size();
    seek_head_ = head.size();
    // write_ending() later overwrites this Void with a SeekHead that is padded by a smaller Void
    // to the same length, so nothing after it moves.
    put_void(head, kSeekHeadRoom);

    info_ = head.size();
    Bytes info;
    put_uint(info, kTimestampScale, 1000000);
    put_text(info, kMuxingApp, "Vantik");
    put_text(info, kWritingApp, "Vantik");
    put_float(info, kDuration, 0);
    put_element(head, kInfo, info);
    // Duration is Info's last child and put_float always writes 8 value bytes, so the last 8 bytes
    // of head are its value.
    duration_value_ = head.size() - 8;

    tracks_ = head.size();
    Bytes tracks;
    Bytes entry;
    put_uint(entry, kTrackNumber, 1);
    put_uint(entry, kTrackUid, 1);
    put_uint(entry, kTrackType, 1);
    put_uint(entry, kFlagLacing, 0);
    put_text(entry, kCodecId, "V_MJPEG");
    Bytes video;
    // Four bytes each, so that set_picture_size() can write them in place.
    put_uint(video, kPixelWidth, 0, 4);
    put_uint(video, kPixelHeight, 0, 4);
    put_element(entry, kVideo, video);
    put_element(tracks, kTrackEntry, entry);
    // The video element ends the entry: ... B0 84 w w w w BA 84 h h h h.
    const std::uint64_t height_in_tracks = tracks.size() - 4;
    for (std::size_t i = 0; i < sound.size(); ++i) {
        entry.clear();
        // Sound tracks are numbered from 2 in the order given; add_block writes a track number as
        // the single byte 0x80 | track.
        put_uint(entry, kTrackNumber, i + 2);
        put_uint(entry, kTrackUid, i + 2);
        put_uint(entry, kTrackType, 2);
        put_uint(entry, kFlagLacing, 0);
        put_text(entry, kName, sound[i].name);
        put_text(entry, kCodecId, "A_PCM/INT/LIT");
        Bytes audio;
        put_float(audio, kSamplingFrequency, sound[i].sample_rate);
        put_uint(audio, kChannels, static_cast<std::uint64_t>(sound[i].channels));
        put_uint(audio, kBitDepth, 16);
        put_element(entry, kAudio, audio);
        put_element(tracks, kTrackEntry, entry);
    }
    put_element(head, kTracks, tracks);
    // Tracks' body is the last tracks.size() bytes of head. Adding the height's offset inside that
    // body gives the file offset of its 4 value bytes, and the width's value sits 6 bytes earlier,
    // before the BA 84 of the height element.
    const std::uint64_t tracks_body = head.size() - tracks.size();
    pixel_height_ = tracks_body + height_in_tracks;
    pixel_width_ = pixel_height_ - 6;
    // The header goes out as one piece with no body, so after a successful flush written_ equals
    // its length.
    append(head, {});
    return flush(error);
}

// The head is copied and the piece keeps only its offset in pending_heads_, because later inserts
// may move that buffer; flush() turns offsets into pointers only after every append. `end` is the
// file offset just past the piece.
void MatroskaFile::append(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    pieces_.push_back(
        Piece{pending_heads_.size(), head.size(), body, pending_end_ + head.size() + body.size()});
    pending_heads_.insert(pending_heads_.end(), head.begin(), head.end());
    pending_end_ += head.size() + body.size();
}

bool MatroskaFile::flush(std::string* error) {
    // Once a write has failed, each flush returns that first failure until write_ending() clears
    // failed_.
    if (failed_) {
        *error = failure_;
        return false;
    }
    std::vector<iovec> parts;
    for (const Piece& piece : pieces_) {
        parts.push_back({pending_heads_.data() + piece.head, piece.head_size});
        if (!piece.body.empty()) {
            parts.push_back({const_cast<std::uint8_t*>(piece.body.data()), piece.body.size()});
        }
    }
    std::uint64_t done = written_;
    std::size_t first = 0;
    while (first < parts.size()) {
        // writev takes at most IOV_MAX entries per call, so a long batch goes out in several
        // calls.
        const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
        const ssize_t n = ::writev(fd_, parts.data() + first, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes makes no progress, so it is reported as ENOSPC and the loop cannot
        // spin.
        if (n <= 0) {
            failure_ = errno_text(n < 0 ? errno : ENOSPC);
            *error = failure_;
            failed_ = true;
            break;
        }
        done += static_cast<std::uint64_t>(n);
        // After a short write, the entries it covered in full are skipped and the first unfinished
        // one is trimmed. Example: with entries of 12 and 100 bytes and n = 40, the first is
        // skipped and the second resumes 28 bytes in, with 72 left.
        std::size_t left = static_cast<std::size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    // The file surely holds the pieces written whole; a piece cut half-way goes at the end.
    for (const Piece& piece : pieces_) {
        // Piece ends rise in order, so the last one not past done wins: with pieces ending at 100
        // and 200 and done 150, written_ becomes 100.
        if (piece.end <= done) {
            written_ = piece.end;
        }
    }
    // Pieces are dropped even after a failure, so no body is referenced beyond this call, and
    // pending_end_ restarts from written_.
    pieces_.clear();
    pending_heads_.clear();
    pending_end_ = written_;
    return !failed_;
}

// pwrite writes at an absolute offset without moving the descriptor's offset, so patching never
// disturbs where the next writev appends. A short write resumes after what was written, EINTR
// retries, and zero progress counts as ENOSPC.
bool MatroskaFile::patch(std::uint64_t position, std::span<const std::uint8_t> bytes,
                         std::string* error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = errno_text(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Both sizes go out as 4-byte big-endian values to match the fields create() reserved, so 1280
// becomes 00 00 05 00. A failed patch sets failed_, which makes every later flush fail.
bool MatroskaFile::set_picture_size(int width, int height, std::string* error) {
    Bytes value;
    for (const int size : {width, height}) {
        for (int i = 3; i >= 0; --i) {
            value.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(size) >> (8 * i)));
        }
    }
    if (!patch(pixel_width_, std::span(value).first(4), error) ||
        !patch(pixel_height_, std::span(value).last(4), error)) {
        failed_ = true;
        return false;
    }
    return true;
}

bool MatroskaFile::still_linked() const {
    struct stat status {};
    // False only when fstat succeeds and reports no links left; a closed file or a failing fstat
    // counts as still linked.
    return fd_ < 0 || ::fstat(fd_, &status) != 0 || status.st_nlink > 0;
}

// The cluster's 4-byte ID comes first, so its 8-byte size sits at position + 4 and receives end -
// data_start. With no cluster yet there is nothing to patch.
bool MatroskaFile::close_cluster(std::uint64_t end, std::string* error) {
    if (clusters_.empty()) {
        return true;
    }
    Bytes size;
    put_size(size, end - clusters_.back().data_start, true);
    return patch(clusters_.back().position + 4, size, error);
}

bool MatroskaFile::start_cluster(std::int64_t time_ms, std::string* error) {
    // The cluster before gets its size where it was written.
    if (!flush(error) || !close_cluster(written_, error)) {
        failed_ = true;
        return false;
    }
    Cluster cluster;
    // After the flush, written_ equals pending_end_, so the new cluster starts exactly where the
    // queued bytes continue.
    cluster.position = written_;
    cluster.time_ms = time_ms;
    cluster.end_ms = time_ms;
    Bytes head;
    put_id(head, kCluster);
    put_size(head, kUnknownSize, true);
    // The 4-byte ID and 8-byte size make a 12-byte head, and the Timestamp that follows counts as
    // contents.
    cluster.data_start = written_ + head.size();
    put_uint(head, kTimestamp, static_cast<std::uint64_t>(std::max<std::int64_t>(time_ms, 0)));
    append(head, {});
    clusters_.push_back(cluster);
    return true;
}

bool MatroskaFile::add_block(int track, std::int64_t time_ms, std::int64_t end_ms,
                             std::span<const std::uint8_t> data, bool picture, std::string* error) {
    time_ms = std::max<std::int64_t>(time_ms, 0);
    // A new cluster begins at the first block, at a picture one second or more after the cluster's
    // start, at any block more than 32767 ms after it (the signed 16-bit relative time), or once
    // more than 4 MiB is queued since its start. Sound starts one only through the last two
    // limits.
    const bool new_cluster =
        clusters_.empty() || (picture && time_ms - clusters_.back().time_ms >= kClusterMs) ||
        time_ms - clusters_.back().time_ms > std::numeric_limits<std::int16_t>::max() ||
        pending_end_ - clusters_.back().position > kClusterBytes;
    if (new_cluster && !start_cluster(time_ms, error)) {
        return false;
    }
    Cluster& cluster = clusters_.back();
    // Sound placed behind the cluster's start keeps the earliest time a block can say.
    const auto relative = static_cast<std::int16_t>(std::max<std::int64_t>(
        time_ms - cluster.time_ms, std::numeric_limits<std::int16_t>::min()));
    Bytes head;
    put_id(head, kSimpleBlock);
    // The size counts 4 bytes before the data: the track byte, the two-byte relative time and the
    // flags.
    put_size(head, data.size() + 4);
    head.push_back(static_cast<std::uint8_t>(0x80 | track));
    head.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(relative) >> 8));
    head.push_back(static_cast<std::uint8_t>(relative & 0xFF));
    head.push_back(0x80);  // every block stands on its own
    // The block's offset and, after the append, its end; write_ending() keeps a cue only when that
    // end lies within the kept file.
    const std::uint64_t position = pending_end_;
    append(head, data);
    // Pictures pass their own time as end_ms, so only sound carries a cluster's end past its last
    // picture.
    cluster.end_ms = std::max(cluster.end_ms, end_ms);
    if (picture) {
        cues_.push_back(Cue{time_ms, clusters_.size() - 1, position, pending_end_});
    }
    return true;
}

bool MatroskaFile::add_picture(std::int64_t time_ms, std::span<const std::uint8_t> jpeg,
                               std::string* error) {
    // Pictures at 500 and then 500 are stored at 500 and 501; last_picture_ms_ starts at -1, so
    // the first may use 0. Cue times therefore rise strictly.
    time_ms = std::max(time_ms, last_picture_ms_ + 1);
    last_picture_ms_ = time_ms;
    return add_block(1, time_ms, time_ms, jpeg, true, error);
}

bool MatroskaFile::add_sound(int index, std::int64_t time_ms, std::int64_t duration_ms,
                             std::span<const std::uint8_t> pcm, std::string* error) {
    // Sound track `index` is track number index + 2, after picture track 1, and its block ends
    // duration_ms after it starts.
    return add_block(index + 2, time_ms, time_ms + duration_ms, pcm, false, error);
}

bool MatroskaFile::write_ending(std::uint64_t end, std::string* error) {
    // What a failed write left half-way goes, and writing goes on from `end`.
    if (::ftruncate(fd_, static_cast<off_t>(end)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) {
        *error = errno_text(errno);
        return false;
    }
    // The cluster cut at `end` is the last one.
    std::size_t kept = 0;
    // A cluster that starts before `end` is kept at least in part, and any cluster at or past
    // `end` is dropped; the last one kept then gets its size up to `end`.
    while (kept < clusters_.size() && clusters_[kept].position < end) {
        ++kept;
    }
    clusters_.resize(kept);
    if (!close_cluster(end, error)) {
        return false;
    }
    Bytes points;
    duration_ms_ = 0;
    // Without pictures, as long as the sound.
    for (const Cluster& cluster : clusters_) {
        duration_ms_ = std::max(duration_ms_, cluster.end_ms);
    }
    // The file lasts as long as its pictures (the last one shown as long as the one
    // before it); sound reaching a little further is still played.
    std::int64_t previous = -1;
    for (const Cue& cue : cues_) {
        // Cues follow picture order and their block ends rise with it, so the first cue past `end`
        // ends the list.
        if (cue.end > end) {
            break;
        }
        // With pictures, the duration is the last kept picture's time plus the gap before it,
        // replacing the sound-based value: pictures at 0, 40 and 80 ms give 120 ms, and a single
        // picture gives its own time.
        duration_ms_ = cue.time_ms + (previous >= 0 ? cue.time_ms - previous : 0);
        previous = cue.time_ms;
        Bytes position;
        put_uint(position, kCueTrack, 1);
        // Cluster positions count from the Segment's contents, and relative positions count from
        // the cluster's contents, where its Timestamp starts.
        put_uint(position, kCueClusterPosition, clusters_[cue.cluster].position - segment_data_);
        put_uint(position, kCueRelativePosition, cue.position - clusters_[cue.cluster].data_start);
        Bytes point;
        put_uint(point, kCueTime, static_cast<std::uint64_t>(cue.time_ms));
        put_element(point, kCueTrackPositions, position);
        put_element(points, kCuePoint, point);
    }
    Bytes cues;
    put_element(cues, kCues, points);
    // written_, pending_end_ and failed_ are reset so the flush appends the Cues at `end`, even
    // after an earlier failure.
    const std::uint64_t cues_at = end;
    written_ = end;
    pending_end_ = end;
    failed_ = false;
    append(cues, {});
    if (!flush(error)) {
        return false;
    }
    // Everything below fits where it goes: the room kept, the duration's value, the size.
    Bytes seeks;
    const std::pair<std::uint32_t, std::uint64_t> parts[] = {
        {kInfo, info_}, {kTracks, tracks_}, {kCues, cues_at}};
    for (const auto& [id, at] : parts) {
        Bytes id_bytes;
        put_id(id_bytes, id);
        Bytes seek;
        put_element(seek, kSeekId, id_bytes);
        // An 8-byte SeekPosition makes the size known: each Seek is 21 bytes and three make 63.
        // The SeekHead, with its 4-byte ID and one size byte, comes to 68, and a 28-byte Void
        // fills the rest of the 96.
        put_uint(seek, kSeekPosition, at - segment_data_, 8);
        put_element(seeks, kSeek, seek);
    }
    Bytes seek_head;
    put_element(seek_head, kSeekHead, seeks);
    put_void(seek_head, kSeekHeadRoom - seek_head.size());
    Bytes duration;
    // With a timestamp scale of 1000000 ns the duration is in milliseconds, written as the 8
    // big-endian bytes of a double.
    const auto bits = std::bit_cast<std::uint64_t>(static_cast<double>(duration_ms_));
    for (int i = 7; i >= 0; --i) {
        duration.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    Bytes segment_size;
    // The size spans from segment_data_ to the end of the Cues, in the 8-byte form of the
    // placeholder.
    put_size(segment_size, written_ - segment_data_, true);
    return patch(seek_head_, seek_head, error) && patch(duration_value_, duration, error) &&
           patch(segment_data_ - 8, segment_size, error);
}

std::int64_t MatroskaFile::finish(std::string* error) {
    std::string ignored;
    // A failure here is already recorded in failed_, and written_ is the last boundary known to be
    // whole.
    flush(&ignored);
    std::uint64_t end = written_;
    bool finished = false;
    std::string reason;
    // When the ending does not fit, the last cluster makes room for it, then the one before.
    while (!finished) {
        finished = write_ending(end, &reason);
        if (!finished) {
            if (clusters_.empty()) {
                break;
            }
            // Giving up the whole last cluster frees its bytes for the ending, and the retry cuts
            // the file where that cluster began.
            end = clusters_.back().position;
            clusters_.pop_back();
        }
    }
    std::int64_t pictures = 0;
    for (const Cue& cue : cues_) {
        // Only pictures whose blocks end within the kept file count, the same test write_ending()
        // uses for Cues.
        pictures += cue.end <= end ? 1 : 0;
    }
    // An error from close is reported only when the ending succeeded, so an earlier reason is
    // kept.
    if (::close(fd_) != 0 && finished) {
        finished = false;
        reason = errno_text(errno);
    }
    fd_ = -1;
    if (!finished) {
        *error = reason;
        return -1;
    }
    return pictures;
}

}  // namespace vantik
