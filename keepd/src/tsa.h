// RFC 3161 time stamps for integrity manifests, fetched over plain HTTP/1.1.
//
// The client checks only that the reply is an HTTP success whose body begins
// like a DER SEQUENCE; checking the stored reply is left to outside tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "sha256.h"

namespace pellor::keepd {

// The parts of a tsa_url "http://host[:port][/path]".
struct TsaUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string path = "/";
};

// InvalidInput "tsa_url must be http://…" for another scheme, a bad port, or
// blanks and control characters (which would break the request's lines).
[[nodiscard]] Result<TsaUrl> split_tsa_url(std::string_view url);

// " (tsa_url <url>)", after a failed exchange's error: which authority failed.
std::string tsa_url_note(std::string_view url);

// The DER TimeStampReq over a SHA-256 digest with the nonce's big-endian bytes.
std::string encode_timestamp_request(const Sha256Bytes& digest, std::string_view nonce);

// The POST head for a request body of `body_length` bytes.
std::string format_tsa_http_head(const TsaUrl& url, size_t body_length);

// Checks a whole HTTP reply and gives the body that is to be stored.
[[nodiscard]] Result<std::string> extract_timestamp_reply(std::string_view reply);

// Chunked transfer coding read leniently: stops at the first malformed or
// truncated chunk and gives what was decoded until then.
std::string decode_chunked_body(std::string_view body);

// Bounds of one exchange with the authority.
struct TsaLimits {
  std::uint64_t io_timeout_millis = 20000;         // each single send or receive
  std::uint64_t exchange_timeout_millis = 120000;  // connect to the last byte
  size_t max_reply_bytes = 16u << 20;              // "TSA reply too large" beyond
};

// Where a reply goes; a stored reply is evidence and is never replaced. A
// scheduled check stamps the manifest it has just written, so a reply already
// there is another manifest's and the stamp fails; stamping on request stores
// a further reply beside the earlier ones under the next free name.
enum class ReplyWrite { NeverReplace, Beside };

// Time-stamps the manifest file and stores the reply as "<manifest_path>.tsr",
// or with Beside under the first free name of reply_file_name; gives the
// reply's path.
[[nodiscard]] Result<std::string> timestamp_manifest(const std::string& tsa_url,
                                                     const std::string& manifest_path,
                                                     const TsaLimits& limits = {},
                                                     ReplyWrite mode = ReplyWrite::Beside);

}  // namespace pellor::keepd
