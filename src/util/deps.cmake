set(LH_util_DEPS nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads ICU::uc)
