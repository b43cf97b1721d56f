/* Uses the library through its public header only, as a C program would: every kt_
 * function once at least, on small media made with ffmpeg at test time and against a
 * loopback stand-in of the analysis service. */
#define _POSIX_C_SOURCE 200809L
#include "kestrova_core.h"

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service_stub.h"

static int failures = 0;

#define CHECK(cond, ...)                                     \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "FAILED %s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                          \
      fprintf(stderr, "\n");                                 \
      ++failures;                                            \
    }                                                        \
  } while (0)

static char work_dir[256];

static void path_in(char* out, size_t size, const char* name) { snprintf(out, size, "%s/%s", work_dir, name); }

static int run(const char* command) {
  char line[2048];
  snprintf(line, sizeof line, "%s >/dev/null 2>&1", command);
  return system(line);
}

static void generate(void) {
  char command[1536];
  snprintf(command, sizeof command,
           "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=10 "
           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p %s/video.mp4",
           work_dir);
  CHECK(run(command) == 0, "ffmpeg could not make the video");
  snprintf(command, sizeof command,
           "ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:duration=3 -c:a aac %s/audio.m4a", work_dir);
  CHECK(run(command) == 0, "ffmpeg could not make the audio");
  /* The index of an MP4 written this way sits at its end: the first half is unreadable. */
  snprintf(command, sizeof command, "head -c 60000 %s/video.mp4 > %s/truncated.mp4", work_dir, work_dir);
  CHECK(run(command) == 0, "could not make the truncated file");
  snprintf(command, sizeof command, "printf 'just some words\\n' > %s/notes.txt", work_dir);
  CHECK(run(command) == 0, "could not make the text file");
  snprintf(command, sizeof command,
           "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -f lavfi -i "
           "sine=frequency=440:duration=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
           "-shortest %s/av.mp4",
           work_dir);
  CHECK(run(command) == 0, "ffmpeg could not make the video with audio");
  /* The same pictures as video.mp4 in a raw stream, which carries no time stamps. */
  snprintf(command, sizeof command, "ffmpeg -nostdin -y -i %s/video.mp4 -c:v copy -bsf:v h264_mp4toannexb %s/raw.h264",
           work_dir, work_dir);
  CHECK(run(command) == 0, "ffmpeg could not make the raw stream");
  /* B-frames: the decoder holds the last pictures until it is drained. */
  snprintf(command, sizeof command,
           "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=10 -c:v libx264 -preset fast "
           "-bf 3 -pix_fmt yuv420p %s/bframes.mp4",
           work_dir);
  CHECK(run(command) == 0, "ffmpeg could not make the video with B-frames");
}

static long long file_size(const char* path) {
  struct stat s;
  return stat(path, &s) == 0 ? (long long)s.st_size : -1;
}

/* The whole file as a NUL-terminated string (caller frees); null when unreadable. */
static char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* data = malloc((size_t)n + 1);
  if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
    free(data);
    data = NULL;
  }
  fclose(f);
  if (data) {
    data[n] = '\0';
    if (size) *size = (size_t)n;
  }
  return data;
}

static int file_contains(const char* path, const char* text) {
  char* data = read_file(path, NULL);
  int found = data && strstr(data, text) != NULL;
  free(data);
  return found;
}

/* Remembers the last progress report of a call. */
typedef struct progress_record {
  int calls;
  double last;
  char stage[64];
} progress_record;

static void record_progress(double fraction, const char* stage, void* context) {
  progress_record* record = context;
  ++record->calls;
  record->last = fraction;
  snprintf(record->stage, sizeof record->stage, "%s", stage ? stage : "");
}

static void probe_cases(void) {
  struct {
    const char* name;
    int32_t code;
    int32_t width, height;
    double fps, duration;
    const char* error_part;
  } cases[] = {
      {"video.mp4", 0, 1280, 720, 30.0, 10.0, NULL},
      {"audio.m4a", -4, 0, 0, 0, 0, "probe_media: video stream not found"},
      {"truncated.mp4", -2, 0, 0, 0, 0, "probe_media: open input failed ffmpeg_rc="},
      {"notes.txt", -2, 0, 0, 0, 0, "probe_media: open input failed ffmpeg_rc="},
      {"missing.mp4", -2, 0, 0, 0, 0, "open failed: "},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char path[512];
    path_in(path, sizeof path, cases[i].name);
    kt_media_info info;
    memset(&info, 0x5a, sizeof info);
    int32_t rc = kt_probe_media(path, &info);
    CHECK(rc == cases[i].code, "%s: code %d, expected %d (%s)", cases[i].name, rc, cases[i].code, kt_last_error());
    CHECK(info.width == cases[i].width && info.height == cases[i].height, "%s: size %dx%d", cases[i].name, info.width,
          info.height);
    CHECK(fabs(info.frame_rate - cases[i].fps) < 0.01, "%s: frame rate %f", cases[i].name, info.frame_rate);
    CHECK(fabs(info.duration_sec - cases[i].duration) < 0.1, "%s: duration %f", cases[i].name, info.duration_sec);
    const char* error = kt_last_error();
    CHECK(error != NULL, "%s: kt_last_error returned null", cases[i].name);
    if (cases[i].error_part == NULL) {
      CHECK(error[0] == '\0', "%s: error text after success: %s", cases[i].name, error);
      CHECK(info.bitrate_bps > 0, "%s: bit rate %lld", cases[i].name, (long long)info.bitrate_bps);
    } else {
      CHECK(strstr(error, cases[i].error_part) != NULL, "%s: error text %s", cases[i].name, error);
      CHECK(info.bitrate_bps == 0, "%s: bit rate not zeroed", cases[i].name);
    }
  }
  CHECK(kt_probe_media(NULL, NULL) == KT_ERR_INVALID_ARGUMENT, "null arguments");
  CHECK(strcmp(kt_last_error(), "probe_media: missing input or output") == 0, "null text %s", kt_last_error());

  /* The sound's track: the one track of the audio file, none in the silent video. */
  char path[512];
  kt_audio_choice choice;
  path_in(path, sizeof path, "audio.m4a");
  CHECK(kt_choose_audio_track(path, &choice) == 0, "audio track: %s", kt_last_error());
  CHECK(choice.stream == 0 && choice.track == 1 && choice.tracks == 1 && choice.reason == KT_AUDIO_CHOICE_ONLY_TRACK,
        "audio track %d %d/%d reason %d", choice.stream, choice.track, choice.tracks, choice.reason);
  path_in(path, sizeof path, "video.mp4");
  CHECK(kt_choose_audio_track(path, &choice) == 0, "video track: %s", kt_last_error());
  CHECK(choice.stream == -1 && choice.track == 0 && choice.tracks == 0 && choice.reason == KT_AUDIO_CHOICE_NONE,
        "silent video: stream %d reason %d", choice.stream, choice.reason);
  path_in(path, sizeof path, "missing.mp4");
  CHECK(kt_choose_audio_track(path, &choice) == KT_PROBE_ERR_OPEN && choice.stream == -1, "missing file");
  CHECK(kt_choose_audio_track(NULL, &choice) == KT_ERR_INVALID_ARGUMENT, "null path");
  CHECK(strcmp(kt_last_error(), "choose_audio_track: missing input or output") == 0, "null text %s", kt_last_error());
}

static void machine_cases(void) {
  KtSystemResources resources;
  CHECK(kt_query_system_resources(NULL) == -1, "null record accepted");
  CHECK(strcmp(kt_last_error(), "query_system_resources: missing record") == 0, "null record: %s", kt_last_error());
  CHECK(kt_query_system_resources(&resources) == 0, "resources failed");
  CHECK(resources.logical_cpu_count >= 1, "cpu count %u", resources.logical_cpu_count);
  CHECK(resources.memory_info_valid == 1 && resources.total_memory_bytes > 0, "memory");
  CHECK(resources.gpu_memory_architecture == 2, "architecture");
  CHECK(resources.gpu_shared_memory_bytes == resources.total_memory_bytes, "shared memory");

  char buffer[KT_HARDWARE_IDENTITY_BUFFER_SIZE];
  size_t needed = 0;
  CHECK(kt_query_hardware_identity(buffer, sizeof buffer, &needed) == 0, "identity: %s", kt_last_error());
  CHECK(strncmp(buffer, "kestrova-hardware-identity-v1\n", 30) == 0, "identity header");
  CHECK(needed == strlen(buffer) + 1, "identity length");
  CHECK(kt_query_hardware_identity(buffer, needed - 1, &needed) == -2, "short buffer accepted");
  CHECK(buffer[0] == '\0', "short buffer not emptied");
}

static void thumbnail_and_clip_cases(void) {
  char video[512], jpeg[512], clip[512];
  path_in(video, sizeof video, "video.mp4");
  path_in(jpeg, sizeof jpeg, "thumb.jpg");
  path_in(clip, sizeof clip, "clip.mp4");

  CHECK(kt_extract_thumbnail(video, jpeg, 2.0, 320) == 0, "thumbnail: %s", kt_last_error());
  unsigned char magic[3] = {0};
  FILE* f = fopen(jpeg, "rb");
  CHECK(f && fread(magic, 1, 3, f) == 3 && magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff,
        "thumbnail is not a JPEG file");
  if (f) fclose(f);
  kt_media_info info;
  CHECK(kt_probe_media(jpeg, &info) == 0 && info.width == 320 && info.height == 180, "thumbnail size %dx%d (%s)",
        info.width, info.height, kt_last_error());
  CHECK(kt_extract_thumbnail(video, jpeg, -1.0, 320) == -2, "negative time accepted");

  CHECK(kt_export_highlight_clip(video, clip, 2.0, 6.0) == 0, "clip: %s", kt_last_error());
  CHECK(kt_probe_media(clip, &info) == 0, "clip probe: %s", kt_last_error());
  CHECK(info.width == 1280 && fabs(info.duration_sec - 4.0) < 0.6, "clip %dx%d %.3fs", info.width, info.height,
        info.duration_sec);
  CHECK(kt_export_highlight_clip(video, clip, 6.0, 2.0) == -7, "reversed range accepted");
}

static void frame_and_audio_cases(void) {
  char video[512], audio[512], frames[512], frame[600], wav[512], pcm[512];
  path_in(video, sizeof video, "video.mp4");
  path_in(audio, sizeof audio, "audio.m4a");
  path_in(frames, sizeof frames, "frames");
  path_in(wav, sizeof wav, "speech.wav");
  path_in(pcm, sizeof pcm, "render.pcm");

  int32_t count = -1;
  progress_record progress = {0};
  CHECK(kt_extract_analysis_frames(video, frames, 2.5, 180, 0, NULL, record_progress, &progress, &count) == 0,
        "frames: %s", kt_last_error());
  CHECK(count == 4, "frame count %d", count);
  CHECK(progress.calls > 0 && progress.last <= 1.0, "frame progress");
  snprintf(frame, sizeof frame, "%s/frame-000000007500ms.jpg", frames);
  kt_media_info info;
  CHECK(kt_probe_media(frame, &info) == 0 && info.width == 320 && info.height == 180, "frame at 7.5 s: %dx%d (%s)",
        info.width, info.height, kt_last_error());
  int32_t cancelled = 1;
  CHECK(kt_extract_analysis_frames(video, frames, 2.5, 180, 0, &cancelled, NULL, NULL, &count) == KT_ERR_CANCELLED,
        "cancelled frame extraction");
  CHECK(kt_extract_analysis_frames(video, frames, 0.0, 180, 0, NULL, NULL, NULL, &count) == -2, "zero interval");

  CHECK(kt_extract_audio_wav(audio, wav, 16000, NULL) == 0, "wav: %s", kt_last_error());
  size_t size = 0;
  char* data = read_file(wav, &size);
  CHECK(data && size > 44 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WAVE", 4) == 0, "WAV header");
  if (data && size > 44) {
    const unsigned char* u = (const unsigned char*)data;
    unsigned channels = u[22] | u[23] << 8;
    unsigned long rate = u[24] | u[25] << 8 | (unsigned long)u[26] << 16 | (unsigned long)u[27] << 24;
    CHECK(channels == 1 && rate == 16000, "WAV format %u channels %lu Hz", channels, rate);
    /* 3 s of mono 16-bit samples */
    CHECK(labs((long)size - 44 - 3 * 16000 * 2) < 16000 / 10 * 2, "WAV size %zu", size);
  }
  free(data);
  CHECK(kt_extract_audio_wav(video, wav, 16000, NULL) == -5, "video without audio: %s", kt_last_error());

  CHECK(kt_extract_render_audio_pcm(audio, pcm, 48000, 500, 1500, NULL) == 0, "pcm: %s", kt_last_error());
  /* one second of interleaved stereo 16-bit samples */
  CHECK(llabs(file_size(pcm) - 48000 * 4) <= 48 * 4 * 25, "pcm size %lld", file_size(pcm));
  CHECK(kt_extract_render_audio_pcm(audio, pcm, 0, 500, 1500, NULL) == -2, "zero sample rate accepted");
}

static void reencode_cases(void) {
  char av[512], exact[512], preview[512], proxy[512], work[512];
  path_in(av, sizeof av, "av.mp4");
  path_in(exact, sizeof exact, "exact.mp4");
  path_in(preview, sizeof preview, "preview.mp4");
  path_in(proxy, sizeof proxy, "proxy.mp4");
  path_in(work, sizeof work, "work");
  mkdir(work, 0700);

  progress_record progress = {0};
  CHECK(kt_export_highlight_video_exact(av, exact, 8.0, 12.0, 0, 0, record_progress, &progress) == 0,
        "exact export: %s", kt_last_error());
  kt_media_info info;
  CHECK(kt_probe_media(exact, &info) == 0, "exact probe: %s", kt_last_error());
  CHECK(info.width == 320 && info.height == 240 && fabs(info.frame_rate - 30.0) < 0.01 &&
            fabs(info.duration_sec - 2.0) < 0.1,
        "exact export %dx%d %.2f fps %.3f s", info.width, info.height, info.frame_rate, info.duration_sec);
  CHECK(progress.last == 1.0 && strcmp(progress.stage, "video exported") == 0, "exact progress %f %s", progress.last,
        progress.stage);
  CHECK(kt_export_highlight_video_exact(av, exact, 10.0, 12.0, 0, 0, NULL, NULL) == KT_ERR_INVALID_WINDOWS,
        "range past the end accepted");
  CHECK(strcmp(kt_last_error(), "export_highlight_video: clip starts beyond the end of the source video") == 0,
        "past the end: %s", kt_last_error());

  VideoAudioCensorWindow windows[] = {{2000, 2500}, {-5, 10}};
  memset(&progress, 0, sizeof progress);
  CHECK(kt_create_filtered_preview(av, preview, work, windows, 2, 0, NULL, record_progress, &progress) == 0,
        "preview: %s", kt_last_error());
  CHECK(kt_probe_media(preview, &info) == 0 && info.width == 960 && info.height == 720 &&
            fabs(info.frame_rate - 30.0) < 0.01,
        "preview %dx%d %.2f fps (%s)", info.width, info.height, info.frame_rate, kt_last_error());
  CHECK(progress.last == 1.0 && strcmp(progress.stage, "filtered preview ready") == 0, "preview progress");
  VideoAudioCensorWindow empty[] = {{100, 100}};
  CHECK(kt_create_filtered_preview(av, preview, work, empty, 1, 0, NULL, NULL, NULL) == KT_ERR_INVALID_WINDOWS &&
            strcmp(kt_last_error(), "create_filtered_preview: no valid censor windows") == 0,
        "empty windows: %s", kt_last_error());

  kt_transcode_options options;
  memset(&options, 0, sizeof options);
  options.fps = 2.0;
  options.short_side = 120;
  options.state_dir = work;
  CHECK(kt_transcode(av, proxy, &options, NULL, NULL) == 0, "transcode: %s", kt_last_error());
  CHECK(kt_probe_media(proxy, &info) == 0 && info.width == 160 && info.height == 120 &&
            fabs(info.frame_rate - 2.0) < 0.01 && fabs(info.duration_sec - 10.0) < 0.6,
        "proxy %dx%d %.2f fps %.3f s (%s)", info.width, info.height, info.frame_rate, info.duration_sec,
        kt_last_error());
  char missing[512];
  path_in(missing, sizeof missing, "missing.mp4");
  CHECK(kt_transcode(missing, proxy, NULL, NULL, NULL) == -1, "transcode of a missing file");
}

/* Every writer refuses an output that is its source, under the source's own name, a hard
 * link or a symbolic link, and leaves the source as it was. */
static void same_file_cases(void) {
  char av[512], victim[512], hard[512], symbolic[512], work[512], command[2048];
  path_in(av, sizeof av, "av.mp4");
  path_in(victim, sizeof victim, "victim.mp4");
  path_in(hard, sizeof hard, "victim-hard.mp4");
  path_in(symbolic, sizeof symbolic, "victim-symbolic.mp4");
  path_in(work, sizeof work, "work");
  snprintf(command, sizeof command, "cp %s %s && ln -f %s %s && ln -sf %s %s", av, victim, victim, hard, victim,
           symbolic);
  CHECK(run(command) == 0, "could not make the links");
  size_t original_size = 0;
  char* original = read_file(victim, &original_size);
  CHECK(original && original_size > 0, "could not read the source");
  const char* outputs[] = {victim, hard, symbolic};
  VideoAudioCensorWindow window = {1000, 2000};
  kt_transcode_options options;
  memset(&options, 0, sizeof options);
  options.fps = 2.0;
  options.short_side = 120;
  options.state_dir = work;
  for (size_t i = 0; i < sizeof outputs / sizeof outputs[0]; ++i) {
    struct {
      const char* name;
      int32_t code;
      int32_t expected;
    } writers[] = {
        {"export_highlight_clip", kt_export_highlight_clip(victim, outputs[i], 1.0, 3.0), -1},
        {"extract_thumbnail", kt_extract_thumbnail(victim, outputs[i], 1.0, 160), -1},
        {"extract_audio_wav", kt_extract_audio_wav(victim, outputs[i], 16000, NULL), -1},
        {"extract_render_audio_pcm", kt_extract_render_audio_pcm(victim, outputs[i], 48000, 0, 1000, NULL), -1},
        {"export_highlight_video", kt_export_highlight_video_exact(victim, outputs[i], 1.0, 3.0, 0, 0, NULL, NULL),
         KT_ERR_INVALID_WINDOWS},
        {"filtered_preview", kt_create_filtered_preview(victim, outputs[i], work, &window, 1, 0, NULL, NULL, NULL),
         KT_ERR_INVALID_WINDOWS},
        {"transcode_video", kt_transcode(victim, outputs[i], &options, NULL, NULL), -1},
    };
    for (size_t w = 0; w < sizeof writers / sizeof writers[0]; ++w) {
      CHECK(writers[w].code == writers[w].expected, "%s over %s: code %d, expected %d", writers[w].name, outputs[i],
            writers[w].code, writers[w].expected);
      size_t size = 0;
      char* now = read_file(victim, &size);
      CHECK(now && original && size == original_size && memcmp(now, original, size) == 0,
            "%s over %s changed the source (%zu bytes, was %zu)", writers[w].name, outputs[i], size, original_size);
      free(now);
    }
    /* The refusal is the last error of the call that made it. */
    CHECK(kt_transcode(victim, outputs[i], &options, NULL, NULL) == -1 &&
              strcmp(kt_last_error(), "transcode_video: input and output must be different files") == 0,
          "transcode refusal text: %s", kt_last_error());
    CHECK(kt_export_highlight_clip(victim, outputs[i], 1.0, 3.0) == -1 &&
              strcmp(kt_last_error(), "export_highlight_clip: input and output must be different files") == 0,
          "clip refusal text: %s", kt_last_error());
  }
  free(original);
}

/* The number of "*.transcode.json" state files in a folder. */
static int state_files_in(const char* dir) {
  char command[700];
  snprintf(command, sizeof command, "ls %s/*.transcode.json 2>/dev/null | wc -l", dir);
  FILE* pipe = popen(command, "r");
  int count = -1;
  if (pipe) {
    if (fscanf(pipe, "%d", &count) != 1) count = -1;
    pclose(pipe);
  }
  return count;
}

/* Every writer creates a missing output folder; a transcode that never wrote a frame
 * leaves no state file behind. */
static void missing_folder_cases(void) {
  char video[512], av[512], work[512], state[512], out[512], notes[512];
  path_in(video, sizeof video, "video.mp4");
  path_in(av, sizeof av, "av.mp4");
  path_in(work, sizeof work, "work");
  path_in(state, sizeof state, "state-new");
  path_in(notes, sizeof notes, "notes.txt");
  VideoAudioCensorWindow window = {1000, 2000};
  kt_transcode_options options;
  memset(&options, 0, sizeof options);
  options.fps = 2.0;
  options.short_side = 120;
  options.state_dir = state;
  struct {
    const char* name;
    const char* file;
    int32_t code;
  } writers[] = {
      {"stream-copy clip", "new/clip/clip.mp4", 0},
      {"exact export without audio", "new/exact-video/exact.mp4", 0},
      {"exact export with audio", "new/exact-audio/exact.mp4", 0},
      {"filtered preview", "new/preview/preview.mp4", 0},
      {"transcode with a state folder", "new/proxy/proxy.mp4", 0},
      {"thumbnail", "new/thumb/thumb.jpg", 0},
      {"wav", "new/wav/speech.wav", 0},
  };
  for (size_t i = 0; i < sizeof writers / sizeof writers[0]; ++i) {
    path_in(out, sizeof out, writers[i].file);
    int32_t rc = 0;
    switch (i) {
      case 0: rc = kt_export_highlight_clip(video, out, 1.0, 3.0); break;
      case 1: rc = kt_export_highlight_video_exact(video, out, 1.0, 2.0, 0, 0, NULL, NULL); break;
      case 2: rc = kt_export_highlight_video_exact(av, out, 1.0, 2.0, 0, 0, NULL, NULL); break;
      case 3: rc = kt_create_filtered_preview(av, out, work, &window, 1, 0, NULL, NULL, NULL); break;
      case 4: rc = kt_transcode(av, out, &options, NULL, NULL); break;
      case 5: rc = kt_extract_thumbnail(video, out, 1.0, 160); break;
      default: rc = kt_extract_audio_wav(av, out, 16000, NULL); break;
    }
    CHECK(rc == writers[i].code, "%s into a missing folder: code %d (%s)", writers[i].name, rc, kt_last_error());
    CHECK(file_size(out) > 0, "%s wrote nothing", writers[i].name);
  }
  CHECK(state_files_in(state) == 0, "the finished transcode left %d state files", state_files_in(state));

  /* A folder that cannot be made (its parent is a file) fails with the output code. */
  snprintf(out, sizeof out, "%s/sub/proxy.mp4", notes);
  CHECK(kt_transcode(av, out, &options, NULL, NULL) == -5 &&
            strstr(kt_last_error(), "transcode_video: cannot create output folder: ") == kt_last_error(),
        "transcode into a file's folder: %s", kt_last_error());
  snprintf(out, sizeof out, "%s/sub/clip.mp4", notes);
  CHECK(kt_export_highlight_clip(video, out, 1.0, 3.0) == -5 &&
            strstr(kt_last_error(), "export_highlight_clip: cannot create output folder: ") == kt_last_error(),
        "clip into a file's folder: %s", kt_last_error());
  /* An output that cannot be opened (a folder that is not empty) fails before the first
   * frame: no state file. */
  char inside[600];
  path_in(out, sizeof out, "new/a-folder.mp4");
  mkdir(out, 0700);
  snprintf(inside, sizeof inside, "%s/keep.txt", out);
  FILE* keep = fopen(inside, "w");
  if (keep) fclose(keep);
  CHECK(kt_transcode(av, out, &options, NULL, NULL) < 0, "transcode over a folder succeeded");
  CHECK(state_files_in(state) == 0, "a transcode that never started left %d state files", state_files_in(state));
}

static int same_bytes(const char* a, const char* b) {
  size_t size_a = 0, size_b = 0;
  char* data_a = read_file(a, &size_a);
  char* data_b = read_file(b, &size_b);
  int same = data_a && data_b && size_a == size_b && memcmp(data_a, data_b, size_a) == 0;
  free(data_a);
  free(data_b);
  return same;
}

/* A raw stream without time stamps gives the same thumbnail and analysis frames as its MP4;
 * a thumbnail in the last frames of a file comes from the drained decoder. */
static void untimed_and_last_frame_cases(void) {
  char video[512], raw[512], bframes[512], frames[512], raw_frames[512], a[600], b[600];
  path_in(video, sizeof video, "video.mp4");
  path_in(raw, sizeof raw, "raw.h264");
  path_in(bframes, sizeof bframes, "bframes.mp4");
  path_in(frames, sizeof frames, "frames-mp4");
  path_in(raw_frames, sizeof raw_frames, "frames-raw");

  path_in(a, sizeof a, "thumb-mp4.jpg");
  path_in(b, sizeof b, "thumb-raw.jpg");
  CHECK(kt_extract_thumbnail(video, a, 3.0, 320) == 0, "mp4 thumbnail: %s", kt_last_error());
  CHECK(kt_extract_thumbnail(raw, b, 3.0, 320) == 0, "raw thumbnail: %s", kt_last_error());
  CHECK(same_bytes(a, b), "the raw stream's thumbnail at 3 s is another picture");

  int32_t count = -1, raw_count = -1;
  CHECK(kt_extract_analysis_frames(video, frames, 2.5, 180, 0, NULL, NULL, NULL, &count) == 0, "mp4 frames: %s",
        kt_last_error());
  CHECK(kt_extract_analysis_frames(raw, raw_frames, 2.5, 180, 0, NULL, NULL, NULL, &raw_count) == 0, "raw frames: %s",
        kt_last_error());
  CHECK(count == 4 && raw_count == 4, "frame counts %d and %d", count, raw_count);
  const char* names[] = {"000000000000", "000000002500", "000000005000", "000000007500"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    snprintf(a, sizeof a, "%s/frame-%sms.jpg", frames, names[i]);
    snprintf(b, sizeof b, "%s/frame-%sms.jpg", raw_frames, names[i]);
    CHECK(same_bytes(a, b), "raw frame %s differs", names[i]);
  }

  struct {
    double time;
    int32_t code;
  } times[] = {{9.95, 0}, {9.99, 0}, {10.0, 0}, {60.0, -7}};
  for (size_t i = 0; i < sizeof times / sizeof times[0]; ++i) {
    path_in(a, sizeof a, "thumb-end.jpg");
    remove(a);
    int32_t rc = kt_extract_thumbnail(bframes, a, times[i].time, 160);
    CHECK(rc == times[i].code, "thumbnail at %.2f s of 10 s: code %d (%s)", times[i].time, rc, kt_last_error());
    CHECK((file_size(a) > 0) == (times[i].code == 0), "thumbnail file at %.2f s", times[i].time);
  }
}

/* A loopback port with nothing listening on it. */
static int refused_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&address, sizeof address) == 0 &&
      getsockname(fd, (struct sockaddr*)&address, &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

static void transfer_cases(void) {
  service_stub stub;
  if (stub_start(&stub) != 0) {
    CHECK(0, "the service stand-in could not start");
    return;
  }
  stub.manifest = "{\"clips\":[{\"start\":1.5,\"end\":9.25}],\"job\":\"job-7\"}";
  char url[64], file[512], state_dir[512], manifest[512];
  snprintf(url, sizeof url, "http://127.0.0.1:%d", stub.port);
  path_in(file, sizeof file, "upload.bin");
  path_in(state_dir, sizeof state_dir, "upload-state");
  path_in(manifest, sizeof manifest, "job/manifest.json");

  /* 10,000 bytes in chunks of 4,096: three PUTs. */
  char* bytes = malloc(10000);
  for (int i = 0; i < 10000; ++i) bytes[i] = (char)(i * 7 + 3);
  FILE* f = fopen(file, "wb");
  CHECK(f && fwrite(bytes, 1, 10000, f) == 10000, "could not write the upload file");
  if (f) fclose(f);

  char* response = NULL;
  kt_upload_options options = {4096, state_dir, "secret-token", "auto"};
  progress_record progress = {0};
  CHECK(kt_upload(url, file, &options, record_progress, &progress, &response) == 0, "upload: %s", kt_last_error());
  CHECK(response && strcmp(response, "stored/upload.bin") == 0, "upload answer %s", response ? response : "(null)");
  kt_free(response);
  CHECK(progress.last == 1.0 && strcmp(progress.stage, "upload complete") == 0, "upload progress");
  CHECK(stub.upload_size == 10000 && memcmp(stub.upload_bytes, bytes, 10000) == 0, "uploaded bytes differ");
  free(bytes);

  stub_request log[STUB_MAX_REQUESTS];
  int n = stub_requests(&stub, log, STUB_MAX_REQUESTS);
  const char* ranges[] = {"bytes 0-4095/10000", "bytes 4096-8191/10000", "bytes 8192-9999/10000"};
  int puts = 0;
  for (int i = 0; i < n; ++i) {
    CHECK(strcmp(log[i].authorization, "Bearer secret-token") == 0, "%s %s without the token", log[i].method,
          log[i].path);
    if (strcmp(log[i].method, "PUT") != 0) continue;
    CHECK(puts < 3 && strcmp(log[i].content_range, ranges[puts]) == 0, "PUT %d range %s", puts, log[i].content_range);
    ++puts;
  }
  CHECK(puts == 3, "%d PUTs", puts);
  CHECK(n == 5 && strcmp(log[0].path, "/api/uploads") == 0 && strcmp(log[4].path, "/api/uploads/up-1/complete") == 0,
        "upload requests: %d", n);
  CHECK(strstr(log[0].body, "\"filename\":\"upload.bin\"") && strstr(log[0].body, "\"total_size\":10000"),
        "start body %s", log[0].body);
  char command[700];
  snprintf(command, sizeof command, "ls %s/*.upload.json", state_dir);
  CHECK(run(command) != 0, "the upload left its state file");

  response = (char*)"untouched";
  CHECK(kt_upload(url, file, NULL, NULL, NULL, &response) == KT_ERR_INVALID_ARGUMENT &&
            strcmp(kt_last_error(), "upload: missing access_token") == 0,
        "upload without options: %s", kt_last_error());
  CHECK(strcmp(response, "untouched") == 0, "out-pointer changed without a response");
  CHECK(kt_upload(url, file, &options, NULL, NULL, NULL) == KT_ERR_INVALID_ARGUMENT, "null out-pointer");
  /* A refused out-pointer replaces the previous call's error text with its own, like every other
   * failure. */
  CHECK(kt_probe_media(NULL, NULL) == KT_ERR_INVALID_ARGUMENT && kt_last_error()[0] != '\0', "no error to clear");
  CHECK(kt_upload(url, file, &options, NULL, NULL, NULL) == KT_ERR_INVALID_ARGUMENT &&
            strcmp(kt_last_error(), "upload: missing response out-pointer") == 0,
        "upload refusal: %s", kt_last_error());
  CHECK(kt_probe_media(NULL, NULL) == KT_ERR_INVALID_ARGUMENT && kt_last_error()[0] != '\0', "no error to clear");
  CHECK(kt_start_analysis(url, "secret-token", "stored/upload.bin", NULL, NULL) == KT_ERR_INVALID_ARGUMENT &&
            strcmp(kt_last_error(), "start_analysis: missing job out-pointer") == 0,
        "start_analysis refusal: %s", kt_last_error());
  CHECK(stub_requests(&stub, log, STUB_MAX_REQUESTS) == n, "a null out-pointer reached the service");

  /* A service that never advances received_bytes: the upload gives up after three chunks in a
   * row without progress, with the answer as its response text, and keeps its state. */
  char stalled_state[512];
  path_in(stalled_state, sizeof stalled_state, "upload-stalled");
  kt_upload_options stalled_options = {4096, stalled_state, "secret-token", "auto"};
  pthread_mutex_lock(&stub.mutex);
  stub.stall_uploads = 1;
  pthread_mutex_unlock(&stub.mutex);
  response = NULL;
  int before = stub_requests(&stub, log, STUB_MAX_REQUESTS);
  CHECK(kt_upload(url, file, &stalled_options, NULL, NULL, &response) == -6 &&
            strcmp(kt_last_error(),
                   "upload: chunk upload made no progress: the service confirmed 0 of 10000 bytes "
                   "3 times in a row") == 0,
        "stalled upload: %s", kt_last_error());
  CHECK(response && strstr(response, "made no progress"), "stalled response %s", response ? response : "(null)");
  kt_free(response);
  pthread_mutex_lock(&stub.mutex);
  int stalled_puts = stub.stalled_puts;
  stub.stall_uploads = 0;
  pthread_mutex_unlock(&stub.mutex);
  CHECK(stalled_puts == 3, "%d PUTs to a service that never advances", stalled_puts);
  snprintf(command, sizeof command, "ls %s/*.upload.json", stalled_state);
  CHECK(run(command) == 0, "the stalled upload dropped its state file");
  /* The log holds at most STUB_MAX_REQUESTS entries; keep the later counts exact. */
  pthread_mutex_lock(&stub.mutex);
  stub.request_count = before;
  pthread_mutex_unlock(&stub.mutex);

  char* job = NULL;
  CHECK(kt_start_analysis(url, "secret-token", "stored/upload.bin", NULL, &job) == 0, "start: %s", kt_last_error());
  CHECK(job && strcmp(job, "job-7") == 0, "job id %s", job ? job : "(null)");
  kt_free(job);
  n = stub_requests(&stub, log, STUB_MAX_REQUESTS);
  CHECK(n == 6 && strcmp(log[5].body, "{\"candidateStrategy\":\"auto\",\"fileName\":\"stored/upload.bin\"}") == 0,
        "start body %s", n == 6 ? log[5].body : "");
  job = NULL;
  CHECK(kt_start_analysis(url, "", "stored/upload.bin", NULL, &job) == KT_ERR_INVALID_ARGUMENT && job == NULL,
        "empty token: %s", kt_last_error());
  CHECK(stub_requests(&stub, log, STUB_MAX_REQUESTS) == 6, "the empty token reached the service");
  char refused[64];
  snprintf(refused, sizeof refused, "http://127.0.0.1:%d", refused_port());
  job = NULL;
  CHECK(kt_start_analysis(refused, "secret-token", "stored/upload.bin", NULL, &job) == -3, "refused: %s",
        kt_last_error());
  CHECK(job && strncmp(job, "curl: ", 6) == 0, "transport text %s", job ? job : "(null)");
  kt_free(job);
  kt_free(NULL);

  /* The whole manifest, then a resumed one from its first 20 bytes, then an unknown job. */
  memset(&progress, 0, sizeof progress);
  CHECK(kt_download_manifest(url, "job-7", manifest, NULL, record_progress, &progress) == 0, "manifest: %s",
        kt_last_error());
  CHECK(file_contains(manifest, stub.manifest) && file_size(manifest) == (long long)strlen(stub.manifest),
        "manifest content");
  CHECK(progress.last == 1.0 && strcmp(progress.stage, "manifest downloaded") == 0, "manifest progress");
  /* An interrupted transfer leaves "<output>.partial" behind; the next call asks for the rest. */
  char partial[600];
  snprintf(partial, sizeof partial, "%s.partial", manifest);
  remove(manifest);
  f = fopen(partial, "wb");
  if (f) {
    fwrite(stub.manifest, 1, 20, f);
    fclose(f);
  }
  int dummy = 42;
  CHECK(kt_download_manifest(url, "job-7", manifest, &dummy, NULL, NULL) == 0, "resumed manifest: %s", kt_last_error());
  CHECK(file_contains(manifest, stub.manifest) && file_size(manifest) == (long long)strlen(stub.manifest),
        "resumed manifest content");
  CHECK(file_size(partial) < 0, "the partial file is still there");
  n = stub_requests(&stub, log, STUB_MAX_REQUESTS);
  CHECK(n == 8 && strcmp(log[7].range, "bytes=20-") == 0, "%d requests, resume range %s", n,
        n > 0 ? log[n - 1].range : "");
  char other[512];
  path_in(other, sizeof other, "job/other.json");
  CHECK(kt_download_manifest(url, "job-8", other, NULL, NULL, NULL) == -5 &&
            strcmp(kt_last_error(), "download_manifest: HTTP 404") == 0,
        "unknown job: %s", kt_last_error());
  CHECK(file_size(other) < 0, "an error answer was written");
  stub_stop(&stub);
}

static void log_cases(void) {
  char session[512], rolled[512], missing[512];
  path_in(session, sizeof session, "native.log");
  path_in(rolled, sizeof rolled, "rolled.log");
  path_in(missing, sizeof missing, "not-here.mp4");
  kt_set_session_log_path(rolled);
  kt_media_info info;
  CHECK(kt_probe_media(missing, &info) == -2, "missing file");
  CHECK(file_contains(rolled, "[native] probe_media: enter") && file_contains(rolled, "probe_media: exit rc=-2"),
        "the set log path got no lines");
  CHECK(!file_contains(session, "not-here.mp4"), "the environment's log got the lines of the set path");
  kt_set_session_log_path(NULL);
  CHECK(kt_extract_thumbnail(missing, missing, 1.0, 100) == -3, "thumbnail of a missing file");
  CHECK(file_contains(session, "extract_thumbnail: enter") && !file_contains(rolled, "extract_thumbnail"),
        "null did not return to the environment's log");
}

static void gpu_cases(void) {
  KtSystemResources resources;
  memset(&resources, 0, sizeof resources);
  CHECK(kt_query_system_resources_for_gpu("Test Adapter", NULL) == -1 &&
            strcmp(kt_last_error(), "query_system_resources: missing record") == 0,
        "null record accepted: %s", kt_last_error());
  CHECK(kt_query_system_resources_for_gpu("Test Adapter", &resources) == 0, "for gpu: %s", kt_last_error());
  CHECK(resources.logical_cpu_count >= 1 && resources.total_memory_bytes > 0, "figures");
  CHECK(resources.gpu_adapter_name[sizeof resources.gpu_adapter_name - 1] == '\0' &&
            resources.cpu_model[sizeof resources.cpu_model - 1] == '\0',
        "names not terminated");
}

int main(void) {
  CHECK(strcmp(kt_version(), "0.1.0") == 0, "version %s", kt_version());
  const char* base = getenv("TMPDIR");
  snprintf(work_dir, sizeof work_dir, "%s/kt-c-test-XXXXXX", base && *base ? base : "/tmp");
  if (!mkdtemp(work_dir)) {
    perror("mkdtemp");
    return 1;
  }
  /* Keep the native log inside the work folder. */
  char log_path[512];
  path_in(log_path, sizeof log_path, "native.log");
  setenv("KESTROVA_SESSION_LOG", log_path, 1);

  generate();
  probe_cases();
  machine_cases();
  gpu_cases();
  thumbnail_and_clip_cases();
  frame_and_audio_cases();
  untimed_and_last_frame_cases();
  reencode_cases();
  same_file_cases();
  missing_folder_cases();
  transfer_cases();
  log_cases();

  char command[600];
  snprintf(command, sizeof command, "rm -rf %s", work_dir);
  run(command);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
