// Messages of classes "ARxS" (sound from the server, played here) and "ATxS" (sound
// captured here and sent), and the sending of captured blocks.
#include "core/connection/connection_state.h"

namespace vantik {

namespace {

// The server's device names, in its code page, as UTF-8 after the entry "Default".
std::vector<std::string> with_default_first(const Connection& connection,
                                            const std::vector<std::string>& names) {
    // The list has names.size() + 1 entries. Entry 0 is "Default", which the commands send as
    // device -1, and the server's entry i lands at index i + 1.
    std::vector<std::string> list;
    list.reserve(names.size() + 1);
    list.emplace_back("Default");
    for (const std::string& name : names) {
        list.push_back(connection.contact->code_page().to_utf8(name));
    }
    return list;
}

// The sample rate and channel count of a "Bgin". A payload too short to hold them is
// ignored rather than read past its end; a rate or channel count no device takes breaks
// the protocol.
std::optional<StreamParams> stream_start_params(Connection& connection, ConnectionLoopState& state,
                                                const Message& message) {
    // Checking the length first means parse_stream_start always sees exactly kStreamParamsSize
    // bytes; any bytes after them are ignored.
    if (message.payload.size() < kStreamParamsSize) {
        return std::nullopt;
    }
    std::optional<StreamParams> params =
        parse_stream_start(std::span(message.payload).first(kStreamParamsSize));
    // A nullopt from the parser passes through untold. Only a parsed rate outside
    // kLowestSampleRate to kHighestSampleRate, or a channel count other than 1 or 2 (3 channels at
    // 44100 Hz, say), is a protocol error.
    if (params && (params->sample_rate < static_cast<std::int32_t>(kLowestSampleRate) ||
                   params->sample_rate > static_cast<std::int32_t>(kHighestSampleRate) ||
                   (params->channels != 1 && params->channels != 2))) {
        report_protocol_error(connection, state,
                              "Sound stream of " + std::to_string(params->sample_rate) + " Hz, " +
                                  std::to_string(params->channels) +
                                  " channels refused: 4000 to 192000 Hz, 1 or 2 channels");
        // The link now counts as lost, and the caller opens no device.
        return std::nullopt;
    }
    return params;
}

}  // namespace

void handle_audio_rx_message(Connection& connection, ConnectionLoopState& state, Message& message) {
    switch (message.kind_code) {
        case kKindDevs:
            // The view receives the list with "Default" first, together with the contact's saved
            // audio_rx_device.
            connection.view->on_audio_rx_devices(
                with_default_first(connection, parse_input_device_list(message.payload)),
                connection.contact->get().audio_rx_device);
            break;
        case kKindBgin: {
            const std::optional<StreamParams> params =
                stream_start_params(connection, state, message);
            // A second "Bgin" while a playback is open is ignored: the running stream keeps its
            // parameters and no "Clos" is sent.
            if (!params || state.playback) {
                break;
            }
            // On failure audio_playback_open leaves its reason in state.text, which the else
            // branch shows.
            state.playback = audio_playback_open(*connection.audio,
                                                 static_cast<std::uint32_t>(params->sample_rate),
                                                 params->channels, &state.text);
            if (state.playback) {
                connection.view->on_audio_rx_stream(true);
            } else {
                // The server is asked to close its stream, since every "Data" it sends would be
                // dropped without a playback.
                send_to_server(connection, state, kClassARxS, kKindClos);
                connection.view->on_local_error(state.text);
            }
            break;
        }
        case kKindData:
            // Data arriving with no open playback, including after a refused "Bgin", is dropped
            // silently.
            if (!state.playback) {
                break;
            }
            // The bound comes from the open playback's own rate and channels. An oversized block
            // ends the link instead of being written.
            if (message.payload_length() >
                max_sound_block(state.playback->sample_rate, state.playback->channels)) {
                report_protocol_error(connection, state,
                                      "Sound block of " + std::to_string(message.payload_length()) +
                                          " bytes refused: more than a second of sound");
                break;
            }
            audio_playback_write(*state.playback, message.payload.data(), message.payload_length());
            break;
        case kKindEnd:
            if (state.playback) {
                // Moving the playback out leaves state.playback null, so a later "Bgin" can open a
                // new one; an "End" with none open is ignored.
                audio_playback_close(std::move(state.playback));
                connection.view->on_audio_rx_stream(false);
            }
            break;
        default:
            break;
    }
}

void handle_audio_tx_message(Connection& connection, ConnectionLoopState& state, Message& message) {
    switch (message.kind_code) {
        case kKindDevs:
            connection.view->on_audio_tx_devices(
                with_default_first(connection, parse_output_device_list(message.payload)),
                connection.contact->get().audio_tx_device);
            break;
        case kKindBgin: {
            const std::optional<StreamParams> params =
                stream_start_params(connection, state, message);
            // As with playback, a repeated "Bgin" keeps the running capture.
            if (!params || state.capture) {
                break;
            }
            state.capture = audio_capture_open(*connection.audio,
                                               static_cast<std::uint32_t>(params->sample_rate),
                                               params->channels, &state.text);
            if (state.capture) {
                // Clearing the flag lets this new capture report its own source end once.
                state.capture_end_reported = false;
                connection.view->on_audio_tx_stream(true);
            } else {
                // Refusing the server's stream keeps it from waiting for captured blocks that
                // never come.
                send_to_server(connection, state, kClassATxS, kKindClos);
                connection.view->on_local_error(state.text);
            }
            break;
        }
        case kKindEnd:
            if (state.capture) {
                // With state.capture null afterwards, send_captured_audio returns false until the
                // next capture opens.
                audio_capture_close(std::move(state.capture));
                connection.view->on_audio_tx_stream(false);
            }
            break;
        default:
            break;
    }
}

// Sends at most one block per call. Returns false when no capture is open or audio_capture_read
// yields no block.
bool send_captured_audio(Connection& connection, ConnectionLoopState& state) {
    if (!state.capture) {
        return false;
    }
    std::vector<std::uint8_t> block;
    if (!audio_capture_read(*state.capture, block)) {
        // An empty read counts as the source's end only when audio_capture_finished says so.
        // capture_end_reported makes the view hear it once per capture, not on every later call.
        if (!state.capture_end_reported && audio_capture_finished(*state.capture)) {
            state.capture_end_reported = true;
            connection.view->on_audio_tx_source_ended();
        }
        return false;
    }
    // send_to_server skips the send once the link is lost, and true is still returned here.
    send_to_server(connection, state, kClassATxS, kKindData, block);
    return true;
}

}  // namespace vantik
