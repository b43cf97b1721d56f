#pragma once
// How a local media file is handed to an ffmpeg or ffprobe command: as a "file:" address with
// only the file protocol allowed and only the demuxers that read nothing but the file they are
// given, so that a "video" that is a playlist, a manifest, a list of files or a picture
// sequence is refused by the tool instead of making it open what the file names. The media
// core reads local files by the same rule.
//
//   Command c{.program = ffmpeg, .args = {"-hide_banner"}};
//   media::append_local_input(c.args, "-i", source);   // ... -protocol_whitelist file ... -i file:/abs/a.mp4
//   c.args.insert(c.args.end(), {"-f", "null", "-"});
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// The demuxers a local input may be read with (FFmpeg's names, comma-separated): every one of
// FFmpeg 5.1 but those that read other files or addresses and the capture devices.
extern const std::string_view kLocalInputDemuxers;

// The demuxers refused for a local input: they read what the file names.
inline constexpr std::string_view kReferringDemuxers[] = {
    "hls", "applehttp", "dash", "concat", "imf", "image2", "sdp", "rtp", "rtsp", "sap", "avisynth", "vapoursynth"};

// The input options of a tool that reads the local file (before its "-i", or before the input
// of ffprobe).
std::vector<std::string> local_input_options();

// The address a tool is given for a local file: "file:" and the absolute path, so that no
// part of the name is read as another protocol or a picture-sequence pattern.
std::string local_input_url(const std::filesystem::path& path);

// Appends the options, then `flag` (ffmpeg's "-i"; empty for ffprobe) and the address.
void append_local_input(std::vector<std::string>& args, std::string_view flag, const std::filesystem::path& path);

}  // namespace media
