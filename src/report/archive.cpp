// The report as a zip archive (libzip): built in memory, then written out through a small buffer.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>

#include "report/report.h"

namespace varnix::report {
namespace {

constexpr size_t kWriteBuffer = 4096;

errors::Error ZipError(std::string_view what, zip_error_t* error) {
  return errors::Error(std::string(what) + ": " + zip_error_strerror(error));
}

// Adds one deflate entry; an entry that cannot be made is left out. One that cannot be encrypted
// as asked is an error: a report the user protected with a password is never written in the clear.
errors::Status AddEntry(zip_t* archive, const std::string& name, const std::string& content,
                        const std::string& password) {
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  if (source == nullptr) return {};
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return {};
  }
  auto entry = static_cast<zip_uint64_t>(index);
  zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0);
  if (!password.empty() &&
      zip_file_set_encryption(archive, entry, ZIP_EM_AES_256, password.c_str()) != 0) {
    return std::unexpected(ZipError("encrypt " + name, zip_get_error(archive)));
  }
  return {};
}

// Copies the finished archive in `source` into `fd`.
errors::Status CopyOut(zip_source_t* source, int fd, const std::string& path) {
  if (zip_source_open(source) != 0) {
    return std::unexpected(ZipError("read archive", zip_source_error(source)));
  }
  char buffer[kWriteBuffer];
  errors::Status status;
  for (;;) {
    zip_int64_t got = zip_source_read(source, buffer, sizeof buffer);
    if (got < 0) {
      status = std::unexpected(ZipError("read archive", zip_source_error(source)));
      break;
    }
    if (got == 0) break;
    for (zip_int64_t written = 0; written < got;) {
      ssize_t n = write(fd, buffer + written, static_cast<size_t>(got - written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        zip_source_close(source);
        return std::unexpected(errors::FromErrno("write", path, errno));
      }
      written += n;
    }
  }
  zip_source_close(source);
  return status;
}

}  // namespace

errors::Status WriteReportZip(const Report& report, const std::string& path,
                              const std::string& password) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  std::unique_ptr<int, void (*)(int*)> close_file(&fd, [](int* f) { close(*f); });

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (memory == nullptr) return std::unexpected(ZipError("create archive", &error));
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> keep_memory(memory, &zip_source_free);
  zip_source_keep(memory);  // the archive's close must not free what we read afterwards
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  if (archive == nullptr) return std::unexpected(ZipError("create archive", &error));
  for (const auto& [name, content] : report) {
    if (auto added = AddEntry(archive, name, content, password); !added) {
      zip_discard(archive);
      ::unlink(path.c_str());
      return added;
    }
  }
  if (zip_close(archive) != 0) {
    auto failed = ZipError("finish archive", zip_get_error(archive));
    zip_discard(archive);
    return std::unexpected(failed);
  }
  return CopyOut(memory, fd, path);
}

}  // namespace varnix::report
