/* Public C interface of libkestrova_core, the media core of Kestrova.
 *
 * Conventions shared by every function:
 * - Paths are NUL-terminated UTF-8 strings owned by the caller; the library copies
 *   what it keeps.
 * - Every function except kt_last_error, kt_free and kt_version returns 0 on success
 *   and a negative code on failure (KT_ERR_* below, the per-function codes named next to
 *   each declaration, or FFmpeg's own negative codes, which pass through unchanged). The
 *   per-function codes of two functions may share a value; each is read with its function.
 * - After a failure, kt_last_error() on the same thread returns "operation: message".
 *   The text stays valid until that thread calls the library again; every entry point
 *   clears it first.
 * - Records passed by pointer are allocated by the caller; the library fills result
 *   records and only reads option records and window arrays.
 * - Strings returned through an out-pointer are allocated by the library with the C
 *   allocator and released with kt_free.
 * - A progress callback may be null. It runs on the calling thread, except during
 *   parallel transcoding, where worker threads call it one at a time.
 * - A cancel word is a 32-bit integer owned by the caller; the library only reads it,
 *   between units of work, and a non-zero value stops the operation with
 *   KT_ERR_CANCELLED. A null pointer means the operation cannot be cancelled.
 */
#ifndef KESTROVA_CORE_H
#define KESTROVA_CORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KT_BUILDING_LIBRARY)
#define KT_API __attribute__((visibility("default")))
#else
#define KT_API
#endif

/* ---- Codes shared by all functions ------------------------------------------------ */

#define KT_OK 0
#define KT_ERR_INVALID_ARGUMENT (-1)
#define KT_ERR_INVALID_WINDOWS (-22)      /* censor windows, re-encode or parallel-transcode arguments */
#define KT_ERR_REENCODE_UNSUPPORTED (-78) /* a re-encode this build cannot perform */
#define KT_ERR_EXCEPTION (-100)           /* a standard exception escaped the operation */
#define KT_ERR_UNKNOWN_EXCEPTION (-101)   /* some other thrown object escaped it */
#define KT_ERR_PART_JOIN_FAILED (-201)    /* joining video parts with audio failed */
#define KT_ERR_PART_JOIN_TIMEOUT (-202)   /* that join timed out */
#define KT_ERR_CANCELLED (-203)           /* the caller's cancel word was set */
#define KT_ERR_CUT_SHORT (-204)           /* the range reaches past where the data of a source cut short ends */

/* Needed buffer size for kt_query_hardware_identity used by the program. */
#define KT_HARDWARE_IDENTITY_BUFFER_SIZE 65536

/* ---- Callbacks and records -------------------------------------------------------- */

/* Progress: fraction done (0 to 1), a stage text valid only during the call, and the
 * caller's context pointer handed back unchanged. */
typedef void (*kt_progress_fn)(double fraction, const char* stage, void* context);

/* Filled by kt_probe_media; zeroed before probing, so unknown fields stay 0. */
typedef struct kt_media_info {
  int32_t width; /* pixels of the main video stream as stored (no rotation) */
  int32_t height;
  double frame_rate;   /* frames per second */
  int64_t bitrate_bps; /* of the video stream, else of the container */
  double duration_sec;
  int32_t rotation; /* clockwise degrees (0, 90, 180 or 270) the picture is turned for display;
                       the displayed size swaps width and height at 90 and 270 */
  /* The sound: the analysis and every clip take it from one track (see KT_AUDIO_CHOICE_*). */
  int32_t audio_tracks;  /* audio tracks in the source */
  int32_t audio_track;   /* the chosen one, counted from 1 among the audio tracks; 0 without audio */
  int32_t audio_choice;  /* why it was chosen: a KT_AUDIO_CHOICE_* value */
  double audio_level_db; /* its RMS level in the probe, dBFS; -200 when silent or without audio */
} kt_media_info;

/* Why kt_media_info.audio_track was chosen. */
#define KT_AUDIO_CHOICE_NONE 0        /* the source has no audio track */
#define KT_AUDIO_CHOICE_ONLY_TRACK 1  /* its one audio track, which has sound */
#define KT_AUDIO_CHOICE_DEFAULT 2     /* a track marked default that has sound */
#define KT_AUDIO_CHOICE_MOST_SIGNAL 3 /* no default track has sound: the loudest track that has */
#define KT_AUDIO_CHOICE_ALL_SILENT 4  /* every track (also a source's one track) is digital silence:
                                         the default (else the first) */

/* Filled by kt_choose_audio_track; set to no audio before probing (stream -1, track 0,
 * level_db -200, KT_AUDIO_CHOICE_NONE). The same choice as kt_media_info's, with the stream's
 * index for a caller that decodes the source itself. */
typedef struct kt_audio_choice {
  int32_t stream;  /* the chosen track's index among the container's streams; -1 without audio */
  int32_t track;   /* the chosen one, counted from 1 among the audio tracks; 0 without audio */
  int32_t tracks;  /* audio tracks in the source */
  int32_t reason;  /* why it was chosen: a KT_AUDIO_CHOICE_* value */
  double level_db; /* its RMS level in the probe, dBFS; -200 when silent or without audio */
} kt_audio_choice;

/* Filled by kt_query_system_resources and kt_query_system_resources_for_gpu. */
typedef struct KtSystemResources {
  uint32_t logical_cpu_count;
  uint64_t total_memory_bytes;
  uint64_t available_memory_bytes;
  uint64_t gpu_dedicated_memory_bytes;
  uint64_t gpu_shared_memory_bytes;
  uint64_t gpu_memory_budget_bytes;
  uint64_t gpu_memory_usage_bytes;
  uint32_t memory_info_valid;
  uint32_t gpu_memory_info_valid;
  uint32_t gpu_memory_architecture; /* 0 unknown, 1 dedicated, 2 unified */
  char gpu_adapter_name[256];
  char cpu_model[256];
  uint32_t reserved;
} KtSystemResources;

/* Optional settings of kt_transcode; a null pointer means the defaults. */
typedef struct kt_transcode_options {
  double fps;            /* 0 or less means 1 */
  int32_t short_side;    /* 0 or less means 480 */
  const char* state_dir; /* checkpoint state folder; may be null */
  int32_t use_hardware;  /* non-zero allows hardware decoding and encoding */
  const int32_t* cancel; /* cancel word; may be null */
} kt_transcode_options;

/* Optional settings of kt_upload; a null pointer means the defaults (and no token). */
typedef struct kt_upload_options {
  uint64_t chunk_size;      /* bytes per PUT; 0 means 4194304 */
  const char* state_dir;    /* null or empty means "." */
  const char* access_token; /* bearer token of the service; required */
  const char* strategy;     /* null or empty means "auto" */
} kt_upload_options;

/* A span of the source timeline in milliseconds. */
typedef struct VideoAudioCensorWindow {
  int64_t start_ms;
  int64_t end_ms;
} VideoAudioCensorWindow;

/* ---- Errors, release and version -------------------------------------------------- */

/* The calling thread's last error text; never null, empty when there is none. */
KT_API const char* kt_last_error(void);

/* Releases a string the library returned through an out-pointer; null is ignored. */
KT_API void kt_free(void* pointer);

/* Points the native log at the program's current daily log, in place of the
 * KESTROVA_SESSION_LOG read at each line (the program calls it when its log rolls over to
 * a new day). Null or empty returns to the environment variable. */
KT_API void kt_set_session_log_path(const char* path);

/* Version text of the library; a static string. */
KT_API const char* kt_version(void);

/* ---- Probe, thumbnails, stream-copy export ---------------------------------------- */

/* Every function that writes a file, before it creates, truncates, renames or removes anything:
 * - refuses an output that is the same file as its source (the same path, a hard link or a
 *   symbolic link to it) with its invalid-argument code, and so every side file it writes or
 *   removes ("<output>.resume", state files, "<output>.partial", temporaries, part files);
 * - refuses an output path that is an existing folder (or a link to one) with its output code
 *   (AVERROR(EISDIR) for the re-encoders, which have none) and "output path is a folder: <path>";
 * and then creates a missing output folder. */

/* KT_ERR_INVALID_ARGUMENT: missing path or record. */
#define KT_PROBE_ERR_OPEN (-2)        /* the source cannot be opened */
#define KT_PROBE_ERR_STREAM_INFO (-3) /* its stream information is unreadable */
#define KT_PROBE_ERR_NO_VIDEO (-4)    /* it has no video stream */
/* It is a playlist or list that names other files or addresses (HLS, DASH, a concat list, a
 * picture sequence): refused. No function of the library reads anything a local input names. */
#define KT_PROBE_ERR_NAMES_OTHER_FILES (-5)
KT_API int32_t kt_probe_media(const char* path, kt_media_info* info);

/* The audio track the sound is taken from, as kt_probe_media chooses it, probed through a handle
 * of its own. KT_ERR_INVALID_ARGUMENT: missing path or record; otherwise the codes of
 * kt_probe_media, KT_PROBE_ERR_OPEN, KT_PROBE_ERR_NAMES_OTHER_FILES and KT_PROBE_ERR_STREAM_INFO
 * (a source without video is answered). */
KT_API int32_t kt_choose_audio_track(const char* path, kt_audio_choice* choice);

/* Codes of the still-frame functions, kt_extract_thumbnail and kt_extract_analysis_frames. */
#define KT_FRAME_ERR_TIME                                                           \
  (-2)                              /* thumbnail time negative or not finite; frame \
                                       interval not a positive finite number */
#define KT_FRAME_ERR_NOT_FOUND (-3) /* source not found */
#define KT_FRAME_ERR_OPEN (-4)      /* source cannot be opened or inspected */
#define KT_FRAME_ERR_NO_VIDEO (-5)  /* no video stream */
#define KT_FRAME_ERR_DECODER (-6)   /* no usable decoder */
#define KT_FRAME_ERR_DECODE (-7)    /* no decodable frame, or no decode buffers */
#define KT_FRAME_ERR_ENCODE (-8)    /* JPEG encoding failed */
#define KT_FRAME_ERR_WRITE (-9)     /* output folder or JPEG file not written */

/* The frame at the time, or the last frame when the time lies after it in the source.
 * KT_ERR_INVALID_ARGUMENT: missing path, or the output is the source; KT_FRAME_ERR_* as
 * above (KT_FRAME_ERR_DECODE: no decodable frame near the time). */
KT_API int32_t kt_extract_thumbnail(const char* source_path, const char* output_path, double time_sec,
                                    int32_t max_size);

/* KT_ERR_INVALID_ARGUMENT: missing path, or the output is the source. */
#define KT_CLIP_ERR_NOT_FOUND (-2) /* source not found */
#define KT_CLIP_ERR_OPEN (-3)      /* source cannot be opened or inspected */
#define KT_CLIP_ERR_NO_STREAM (-4) /* no exportable stream */
#define KT_CLIP_ERR_OUTPUT (-5)    /* output (or its folder) cannot be created */
#define KT_CLIP_ERR_HEADER (-6)    /* output header not written */
#define KT_CLIP_ERR_RANGE (-7)     /* invalid time range */
#define KT_CLIP_ERR_EMPTY (-8)     /* nothing written */
#define KT_CLIP_ERR_WRITE (-9)     /* writing a packet failed */
/* The clip starts at the key frame at or before start_sec (the native log says where) and
 * shows the source's pictures to end_sec. KT_ERR_CUT_SHORT when the range reaches past where
 * the data of a source cut short ends (the message says where; nothing is left behind). */
KT_API int32_t kt_export_highlight_clip(const char* source_path, const char* output_path, double start_sec,
                                        double end_sec);

/* ---- Analysis frames and audio ---------------------------------------------------- */

/* Writes "frame-<12-digit ms>ms.jpg" files every interval_sec seconds into output_dir.
 * KT_ERR_INVALID_ARGUMENT: missing path or frame-count pointer, or a source named "frame-..." inside
 * output_dir; KT_FRAME_ERR_* as above;
 * KT_ERR_EXCEPTION: a worker thread could not be started (after the started ones ended);
 * KT_ERR_CANCELLED. */
KT_API int32_t kt_extract_analysis_frames(const char* source_path, const char* output_dir, double interval_sec,
                                          int32_t frame_height, int32_t use_hardware, const int32_t* cancel,
                                          kt_progress_fn progress, void* context, int32_t* frame_count);

/* Codes of the audio functions, besides KT_ERR_INVALID_ARGUMENT (missing path, or the
 * output is the source) and KT_ERR_CANCELLED. */
#define KT_AUDIO_ERR_ARGUMENT (-2)    /* invalid sample rate, channel count, layout or range */
#define KT_AUDIO_ERR_NOT_FOUND (-3)   /* source not found */
#define KT_AUDIO_ERR_OPEN (-4)        /* source cannot be opened or inspected */
#define KT_AUDIO_ERR_NO_AUDIO (-5)    /* no audio stream */
#define KT_AUDIO_ERR_DECODER (-6)     /* no usable audio decoder */
#define KT_AUDIO_ERR_RESAMPLER (-7)   /* resampler not set up */
#define KT_AUDIO_ERR_OUTPUT (-8)      /* output folder or file not created */
#define KT_AUDIO_ERR_WRITE (-9)       /* conversion or writing failed */
#define KT_AUDIO_ERR_NO_SAMPLES (-10) /* no audio samples decoded */
#define KT_AUDIO_ERR_CUT_SHORT KT_ERR_CUT_SHORT /* data ends before the audio asked for */

/* Mono 16-bit WAV, resumable through "<output>.resume". */
KT_API int32_t kt_extract_audio_wav(const char* source_path, const char* output_path, int32_t sample_rate,
                                    const int32_t* cancel);

/* Raw interleaved stereo 16-bit PCM of [start_ms, end_ms); codes as kt_extract_audio_wav. */
KT_API int32_t kt_extract_render_audio_pcm(const char* source_path, const char* output_path, int32_t sample_rate,
                                           int64_t start_ms, int64_t end_ms, const int32_t* cancel);

/* ---- System resources and hardware identity --------------------------------------- */

/* KT_ERR_INVALID_ARGUMENT: null record pointer. */
KT_API int32_t kt_query_system_resources(KtSystemResources* out);
KT_API int32_t kt_query_system_resources_for_gpu(const char* gpu_adapter_name, KtSystemResources* out);

/* Writes the identity text into buffer and its length plus one into *needed.
 * KT_ERR_INVALID_ARGUMENT: invalid output buffer; KT_ERR_EXCEPTION: a probe failed. */
#define KT_IDENTITY_ERR_BUFFER_TOO_SMALL (-2)
KT_API int32_t kt_query_hardware_identity(char* buffer, size_t buffer_size, size_t* needed);

/* ---- Re-encoding, preview, transcoding and transfers ------------------------------ */

/* Re-encodes [start_sec, end_sec) to H.264 at the source frame rate (AAC when the source
 * has audio), one key frame per second. width and height: both above 0 for an exact
 * size, both 0 or less for the source size. Codes: KT_ERR_INVALID_WINDOWS for invalid
 * arguments, the same file, or a range outside the source; KT_ERR_CUT_SHORT for a range
 * that reaches past where the data of a source cut short ends (the message says where);
 * FFmpeg's codes for open, probe and encode failures. */
KT_API int32_t kt_export_highlight_video_exact(const char* source_path, const char* output_path, double start_sec,
                                               double end_sec, int32_t width, int32_t height, kt_progress_fn progress,
                                               void* context);

/* A 1280x720-fitted, 30 fps H.264 copy of the whole video with AAC audio in which every
 * window carries a pulsed 960 Hz tone. work_dir (may be null) holds the scratch folder.
 * KT_ERR_INVALID_WINDOWS: null window array, count outside 1..100000, or no valid window
 * left; KT_ERR_CANCELLED; FFmpeg's codes otherwise. */
KT_API int32_t kt_create_filtered_preview(const char* source_path, const char* output_path, const char* work_dir,
                                          const VideoAudioCensorWindow* windows, size_t window_count,
                                          int32_t use_hardware, const int32_t* cancel, kt_progress_fn progress,
                                          void* context);

/* Low-resolution proxy with the source audio copied; resumable through the state folder.
 * KT_ERR_INVALID_ARGUMENT: missing path, or the output is the source; KT_ERR_CANCELLED;
 * KT_ERR_PART_JOIN_FAILED and KT_ERR_PART_JOIN_TIMEOUT: joining parts with audio failed
 * or timed out; FFmpeg's codes otherwise. A run that ends before its first frame leaves
 * no state file. */
#define KT_TRANSCODE_ERR_OPEN (-1)     /* the source cannot be opened */
#define KT_TRANSCODE_ERR_NO_VIDEO (-2) /* no video stream */
#define KT_TRANSCODE_ERR_DECODER (-3)  /* no decoder */
#define KT_TRANSCODE_ERR_FILTER (-4)   /* the scale filter graph cannot be set up */
#define KT_TRANSCODE_ERR_OUTPUT                          \
  (-5) /* output or scratch folder not created, no H.264 \
          encoder, or a part without frames */
KT_API int32_t kt_transcode(const char* source_path, const char* output_path, const kt_transcode_options* options,
                            kt_progress_fn progress, void* context);

/* Service transfers. All service paths are relative to server_url (a setting of the
 * caller). Strings returned through out-pointers are released with kt_free; a null
 * out-pointer returns -1 without any request. */

/* Chunked, resumable upload; its state lives in "<state_dir>/<key>.upload.json". On
 * success *out_response receives the uploaded file's name; on failures that have one,
 * the service's answer or the transport error text.
 * KT_ERR_INVALID_ARGUMENT: missing address, path or token, or null out-pointer. */
#define KT_UPLOAD_ERR_LOCAL (-2)  /* state folder, source file or result allocation */
#define KT_UPLOAD_ERR_CLIENT (-3) /* HTTP client not created */
#define KT_UPLOAD_ERR_START (-4)  /* upload not started */
#define KT_UPLOAD_ERR_READ (-5)   /* source not readable */
#define KT_UPLOAD_ERR_CHUNK                                                                     \
  (-6)                                      /* a chunk failed, or three chunks in a row brought \
                                               no progress */
#define KT_UPLOAD_ERR_COMPLETE_SEND (-7)    /* completion request not sent */
#define KT_UPLOAD_ERR_COMPLETE_REFUSED (-8) /* completion refused */
#define KT_UPLOAD_ERR_NO_FILE_NAME (-9)     /* completion answer without a file name */
KT_API int32_t kt_upload(const char* server_url, const char* file_path, const kt_upload_options* options,
                         kt_progress_fn progress, void* context, char** out_response);

/* Starts a highlight analysis job for an uploaded file; *out_job_id receives the job id.
 * KT_ERR_INVALID_ARGUMENT: missing or empty argument, or null out-pointer. */
#define KT_ANALYSIS_ERR_LOCAL (-2)     /* HTTP client not created or result allocation failed */
#define KT_ANALYSIS_ERR_SEND (-3)      /* request not sent */
#define KT_ANALYSIS_ERR_STATUS (-4)    /* HTTP status outside 200..299 */
#define KT_ANALYSIS_ERR_NO_JOB_ID (-5) /* answer without a job identifier */
KT_API int32_t kt_start_analysis(const char* server_url, const char* access_token, const char* file_name,
                                 const char* strategy, char** out_job_id);

/* Downloads a job's manifest to output_path, resuming an interrupted transfer; only a
 * success body is written. reserved is not read (pass null).
 * KT_ERR_INVALID_ARGUMENT: missing argument. */
#define KT_DOWNLOAD_ERR_OUTPUT (-2)   /* output folder, partial file or output file */
#define KT_DOWNLOAD_ERR_CLIENT (-3)   /* HTTP client not created */
#define KT_DOWNLOAD_ERR_TRANSFER (-4) /* transfer failed */
#define KT_DOWNLOAD_ERR_STATUS (-5)   /* HTTP status other than 200 and 206 */
KT_API int32_t kt_download_manifest(const char* server_url, const char* job_id, const char* output_path, void* reserved,
                                    kt_progress_fn progress, void* context);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVA_CORE_H */
