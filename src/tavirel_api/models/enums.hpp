/*
 * Declares the fixed value sets that the API exchanges as text, pairing each scoped enumeration
 * with its wire texts through a macro. It also holds the default and fallback voice engines and
 * the two limits on media download headers. The texts are listed in the same order as the
 * enumerators, so the n-th enumerator goes with the n-th text, and inserting or reordering a value
 * means changing both lists in step. Enumerators whose text is a C++ keyword carry a trailing
 * underscore, as auto_ does for "auto".
 */
#pragma once
// The closed value sets of the API, each with its texts in declared order.
#include <array>
#include <string_view>

#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

enum class JobStatus { queued, running, succeeded, failed };
TAVIREL_ENUM_TEXTS(JobStatus, "queued", "running", "succeeded", "failed")

enum class WorkflowRunStatus { queued, running, succeeded, failed, cancelled, cancelling };
// cancelling is listed after cancelled in both lists, so the numeric order of these values does
// not follow a run's lifecycle.
TAVIREL_ENUM_TEXTS(WorkflowRunStatus, "queued", "running", "succeeded", "failed", "cancelled", "cancelling")

enum class WorkflowRunMode { auto_ };
TAVIREL_ENUM_TEXTS(WorkflowRunMode, "auto")

enum class WorkflowStage { extract, rewrite, voice, video, final, cover };
TAVIREL_ENUM_TEXTS(WorkflowStage, "extract", "rewrite", "voice", "video", "final", "cover")

enum class VoiceEngine { cosyvoice3, index_tts1, index_tts2 };
// index_tts1 is DEFAULT_VOICE_ENGINE below and cosyvoice3 is the fallback for unknown names, so
// both constants depend on these enumerators keeping their names.
TAVIREL_ENUM_TEXTS(VoiceEngine, "cosyvoice3", "index_tts1", "index_tts2")

// The engine that speaks when nothing names one: a creation request, the settings, a job
// document without an engine.
inline constexpr VoiceEngine DEFAULT_VOICE_ENGINE = VoiceEngine::index_tts1;
// A stored job document that names an engine this server does not know (another spelling, an
// older release) speaks through CosyVoice3, as such documents always have.
inline constexpr VoiceEngine UNKNOWN_VOICE_ENGINE_FALLBACK = VoiceEngine::cosyvoice3;

enum class AvatarEngine { duix };
TAVIREL_ENUM_TEXTS(AvatarEngine, "duix")

enum class VoiceEmotion { natural, warm, energetic, calm, serious };
TAVIREL_ENUM_TEXTS(VoiceEmotion, "natural", "warm", "energetic", "calm", "serious")

enum class VoicePrecision { fp16, fp32 };
TAVIREL_ENUM_TEXTS(VoicePrecision, "fp16", "fp32")

enum class RewriteProvider { tavirel, bailian, deepseek };
TAVIREL_ENUM_TEXTS(RewriteProvider, "tavirel", "bailian", "deepseek")

enum class AsrEngine { whisper, funasr };
TAVIREL_ENUM_TEXTS(AsrEngine, "whisper", "funasr")

enum class AsrComputeType { float16, float32, int8 };
TAVIREL_ENUM_TEXTS(AsrComputeType, "float16", "float32", "int8")

enum class RuntimeCheckStatus { ok, missing, warning, unknown, unsupported };
TAVIREL_ENUM_TEXTS(RuntimeCheckStatus, "ok", "missing", "warning", "unknown", "unsupported")

enum class DuixRuntimeStatus { ready, not_ready, unsupported };
// DuixRuntimeStatusResponse defaults to not_ready, so a response built without setting its status
// reports not ready.
TAVIREL_ENUM_TEXTS(DuixRuntimeStatus, "ready", "not_ready", "unsupported")

enum class DuixRuntimeMode { managed, external };
// managed is the default both of DuixRuntimeStatusResponse and of duix_runtime_check_label's mode
// argument; only external changes that function's result.
TAVIREL_ENUM_TEXTS(DuixRuntimeMode, "managed", "external")

// How the digital-human engine trades quality for speed (a one-off value set of the settings records).
enum class DuixRenderProfile { auto_, speed, quality };
TAVIREL_LITERAL_TEXTS(DuixRenderProfile, "auto", "speed", "quality")

// How subtitle cues are timed: recognised words, forced alignment, the audio's length, Whisper.
enum class SubtitleAlignmentMode { funasr, funasr_fa, duration, whisper };
TAVIREL_ENUM_TEXTS(SubtitleAlignmentMode, "funasr", "funasr_fa", "duration", "whisper")

enum class AssetType { audio, video, image, subtitle, document, other };
TAVIREL_ENUM_TEXTS(AssetType, "audio", "video", "image", "subtitle", "document", "other")

enum class LibraryType { voice, avatar };
TAVIREL_ENUM_TEXTS(LibraryType, "voice", "avatar")

enum class CopySourcePlatform { auto_, douyin, generic };
// auto_ exists only on the request side. CopyExtractRequest defaults to it, while the result set
// CopyResultPlatform has just douyin and generic, and MediaDownloadRequest defaults to generic.
TAVIREL_ENUM_TEXTS(CopySourcePlatform, "auto", "douyin", "generic")

enum class CopyExtractStatus { metadata_only, metadata_resolved, failed };
TAVIREL_ENUM_TEXTS(CopyExtractStatus, "metadata_only", "metadata_resolved", "failed")

enum class CopyScriptExtractStatus { completed, partial, failed };
TAVIREL_ENUM_TEXTS(CopyScriptExtractStatus, "completed", "partial", "failed")

enum class MediaDownloadStatus { downloaded };
// There is a single value, so the status default of MediaDownloadResponse is also its only
// possible value.
TAVIREL_ENUM_TEXTS(MediaDownloadStatus, "downloaded")

enum class AudioExtractionStatus { audio_ready };
TAVIREL_ENUM_TEXTS(AudioExtractionStatus, "audio_ready")

enum class AsrStatus { pending, transcribing, succeeded, failed };
TAVIREL_ENUM_TEXTS(AsrStatus, "pending", "transcribing", "succeeded", "failed")

enum class Platform { douyin, channels, xiaohongshu, kuaishou };
TAVIREL_ENUM_TEXTS(Platform, "douyin", "channels", "xiaohongshu", "kuaishou")

enum class PlatformAccountStatus { active, expired };
TAVIREL_ENUM_TEXTS(PlatformAccountStatus, "active", "expired")

enum class PublishPlanStatus { pending, publishing, published, failed };
TAVIREL_ENUM_TEXTS(PublishPlanStatus, "pending", "publishing", "published", "failed")

enum class PublishScheduleMode { now, schedule };
TAVIREL_ENUM_TEXTS(PublishScheduleMode, "now", "schedule")

enum class SubtitleEffectMode { off, manual, ai_director };
TAVIREL_ENUM_TEXTS(SubtitleEffectMode, "off", "manual", "ai_director")

enum class SubtitleEffectFallback { plain };
TAVIREL_ENUM_TEXTS(SubtitleEffectFallback, "plain")

enum class BrowserTaskType { douyin_extract, platform_account_login, platform_account_open, douyin_publish_upload, douyin_publish };
TAVIREL_ENUM_TEXTS(BrowserTaskType, "douyin_extract", "platform_account_login", "platform_account_open",
                   "douyin_publish_upload", "douyin_publish")

enum class BrowserProvider { electron_chromium, chrome_for_testing };
// The enumerators use underscores but the texts use hyphens, so the wire values are
// "electron-chromium" and "chrome-for-testing", not the C++ names.
TAVIREL_ENUM_TEXTS(BrowserProvider, "electron-chromium", "chrome-for-testing")

enum class BrowserTaskStatus {
  queued, claimed, opening_browser, waiting_for_user, capturing, downloading_media,
  extracting_audio, transcribing, succeeded, partial, failed, cancelled
};
TAVIREL_ENUM_TEXTS(BrowserTaskStatus, "queued", "claimed", "opening_browser", "waiting_for_user", "capturing",
                   "downloading_media", "extracting_audio", "transcribing", "succeeded", "partial", "failed",
                   "cancelled")

enum class ProjectStatus { draft, rendering, completed, archived };
TAVIREL_ENUM_TEXTS(ProjectStatus, "draft", "rendering", "completed", "archived")

// The only request headers a caller may ask a media download to send (lower case).
inline constexpr std::array<std::string_view, 2> SAFE_DOWNLOAD_HEADER_NAMES = {"referer", "user-agent"};
// The values of kept download headers are cut to this many characters, so a 1500-character
// user-agent keeps its first 1024. Header names are matched against SAFE_DOWNLOAD_HEADER_NAMES
// above, which is why those are stored in lower case.
inline constexpr std::size_t MAX_DOWNLOAD_HEADER_VALUE_LENGTH = 1024;

}  // namespace tavirel_api
