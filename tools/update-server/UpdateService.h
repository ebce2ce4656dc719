#pragma once
/// The update server's query protocol on "/cgi/u", independent of the HTTP library:
///   op=hi                               "ok"
///   op=qu&sn=<SERIAL>                   "ok", newest build, its version
///   op=builds&sn=<SERIAL>               "ok", one "<build>;<version>" line per build
///   op=bird&sn=<SERIAL>&bld=<build>     "ok", the bird file as one line of Base64 (fw, no_cal optional)
///   op=fix&fp=<W0 W1 W2 W3>             "ok", serial number (hexadecimal), build to recover with
///   op=ent_jwt&sn=<SERIAL>              "ok", the device's HS256-signed JWT (json=false)
/// A malformed request answers 400, an unknown device, build or fingerprint 404, a token request
/// without a signing key 503.

#include <map>
#include <optional>
#include <string>

#include "tools/update-server/UpdateRepository.h"

struct ServiceAnswer {
    int status = 200;
    std::string body;
};

class UpdateService {
  public:
    UpdateService(UpdateRepository repository, std::optional<std::string> signingKey)
        : repository_(std::move(repository)), key_(std::move(signingKey)) {}

    /// The answer to one query, given its decoded parameters (a key may occur more than once).
    ServiceAnswer Answer(const std::multimap<std::string, std::string>& params) const;

  private:
    UpdateRepository repository_;
    std::optional<std::string> key_;
};
