#pragma once
// The errors through which job operations refuse a request. Three kinds: a name that names
// nothing (not found), a value that can't be used (invalid), an expected file that is absent
// (missing file). Route handlers catch the classes one by one; no class derives from another
// class of this list, so `SourceVideoJobNotFoundError` is not a `JobNotFoundError`.
#include <exception>
#include <stdexcept>
#include <string>

#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

class JobLookupError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class JobValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class JobFileMissingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Carries the job id.
class JobNotFoundError : public JobLookupError {
 public:
  explicit JobNotFoundError(const std::string& job_id) : JobLookupError(job_id) {}
};

class JobNotCancellableError : public JobValueError {
 public:
  using JobValueError::JobValueError;
};

class JobNotDeletableError : public JobValueError {
 public:
  using JobValueError::JobValueError;
};

// A run that the server's stop cut short (or kept from starting).
class JobsInterruptedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A start of a job whose pipeline already runs in this server.
class JobAlreadyRunningError : public JobValueError {
 public:
  JobAlreadyRunningError() : JobValueError("Job is already running") {}
};

class AvatarLibraryItemNotFoundError : public JobLookupError {
 public:
  using JobLookupError::JobLookupError;
};

class AvatarAssetNotFoundError : public JobLookupError {
 public:
  using JobLookupError::JobLookupError;
};

class SourceAudioAssetNotFoundError : public JobLookupError {
 public:
  using JobLookupError::JobLookupError;
};

class SourceAudioAssetInvalidError : public JobValueError {
 public:
  using JobValueError::JobValueError;
};

// Stands in for the source video job's JobNotFoundError, which it keeps as its cause.
class SourceVideoJobNotFoundError : public JobLookupError {
 public:
  SourceVideoJobNotFoundError(const std::string& job_id, std::exception_ptr cause)
      : JobLookupError(job_id), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

class SourceVideoArtifactNotFoundError : public JobFileMissingError {
 public:
  using JobFileMissingError::JobFileMissingError;
};

class SourceVideoTemporaryAssetNotFoundError : public JobFileMissingError {
 public:
  using JobFileMissingError::JobFileMissingError;
};

class SourceImageTemporaryAssetNotFoundError : public JobFileMissingError {
 public:
  using JobFileMissingError::JobFileMissingError;
};

class PipAssetNotFoundError : public JobLookupError {
 public:
  using JobLookupError::JobLookupError;
};

class PipAssetInvalidError : public JobValueError {
 public:
  using JobValueError::JobValueError;
};

// A job's status document is not there (the status route answers it 404).
class StatusDocumentMissingError : public JobFileMissingError {
 public:
  using JobFileMissingError::JobFileMissingError;
};

}  // namespace tavirel_api
