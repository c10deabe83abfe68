// Client secrets: the plain text shown once at registration and its bcrypt
// hash (cost 10), which is all the store keeps.
#pragma once

#include <string>
#include <string_view>

#include "keyfold/pkg/util/result.h"

namespace keyfold::models {

inline constexpr int kSecretHashCost = 10;

struct ClientSecret {
  std::string Secret;
  std::string HashedSecret;
};

// Refuses secrets shorter than 40 or longer than 255 characters, otherwise hashes them.
util::Result<ClientSecret> NewClientSecret(std::string_view secret);

// True when the plain secret matches the stored bcrypt hash (compared in constant time).
bool SecretMatchesHash(std::string_view secret, std::string_view hash);

}  // namespace keyfold::models
