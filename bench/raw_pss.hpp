// The limit of the benchmarks that validate chains: one raw RSASSA-PSS-SHA256
// verification as a caller of OpenSSL would write it (a fresh context each).
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string_view>

#include "utils/bytes.hpp"

namespace morva::bench {

inline bool RawPssVerify(EVP_PKEY* pkey, std::string_view data, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx != nullptr && EVP_DigestVerifyInit_ex(ctx, &pctx, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace morva::bench
