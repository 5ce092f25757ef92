#include "startup/startup.hpp"

#include <mutex>

#include "api_helper/startup.hpp"
#include "asymkey/asymkey.hpp"
#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "messages/messages.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/startup.hpp"
#include "vesk_password/vesk_password.hpp"
#include "vesk_tmr/vesk_tmr.hpp"

namespace morva {

void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Foundations: the registry and the utils codes come first.
    utils::Startup();
    // Then every component in layer order; each declares its error values.
    symmetric_key::Startup();
    asymkey::Startup();
    api_helper::Startup();
    messages::Startup();
    encrypt_decrypt_file::Startup();
    sigchain::Startup();
    sdk::RegisterErrors();
    vesk_password::Startup();
    vesk_tmr::Startup();
  });
}

}  // namespace morva
