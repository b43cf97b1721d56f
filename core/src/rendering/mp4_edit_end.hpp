#pragma once
// The end of a stream-copied MP4's pictures. A copy of reordered video (B-frames) that ends
// between key frames has to carry the pictures after the end that earlier pictures are decoded
// from; the muxer's edit list would show them. These functions shorten the edit list of every
// video track, so that players stop at the end that was asked for, and the track's and the
// movie's durations with it.
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

// Shortens, inside the bytes of one "moov" box (its header included), the edits of each video
// track to end at `end_sec` of the movie's time line, and sets the track's duration and the
// movie's (the longest track) to match. Only fields are changed, never sizes. False, with the
// bytes unchanged, when they are not a well-formed "moov" box or hold no video track with an
// edit list.
bool end_video_edits(std::vector<uint8_t>& moov, double end_sec);

// The same on a written file: its top-level "moov" box is read, changed and written back in
// place. False when the file cannot be read or written or the box was not changed.
bool end_video_edits_in_file(const std::string& path, double end_sec);

}  // namespace kestrova
