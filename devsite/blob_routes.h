#pragma once
// A stand-in of the blob-storage service for board attachments: single PUT uploads, multipart
// uploads (create, parts, complete) under /api/blob, and presigned PUTs to paths a test names.
// Every request is recorded by the server; the stored files can be read back.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devsite/server.h"

namespace lh::devsite {

class BlobStandIn {
 public:
  // The bytes stored under a pathname (a finished upload or a presigned PUT), if any.
  std::optional<std::string> object(const std::string& pathname) const;
  // Accepts PUTs to exactly this path (without query) and stores them under it.
  void accept_presigned(Server& server, const std::string& path);
  // Tests: one step ("put" for a single upload, "create", "upload", "complete") is answered by
  // the handler instead; the others go on as usual.
  void script(const std::string& step, Handler handler);

  struct Multipart {
    std::string pathname;
    std::string key;
    std::map<unsigned long, std::pair<std::string, std::string>> parts;  // number -> etag, bytes
  };

 private:
  friend std::shared_ptr<BlobStandIn> install_blob_routes(Server& server);
  void store(const std::string& pathname, std::string bytes);
  Handler scripted(const std::string& step) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, Multipart> uploads_;  // by upload id
  std::map<std::string, Handler> scripts_;
  unsigned long next_id_ = 0;
};

// The stand-in's certificate and key: localhost and uploads.lanternhook.test, from the development
// CA.
std::string blob_cert_file();
std::string blob_key_file();

// Routes PUT /api/blob/ and POST /api/blob/mpu on the server.
std::shared_ptr<BlobStandIn> install_blob_routes(Server& server);

}  // namespace lh::devsite
