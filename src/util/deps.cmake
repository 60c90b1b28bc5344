# OpenSSL is loaded on first use (openssl_library.cpp): only its headers are needed to build.
set(LH_util_DEPS nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
# ICU's character data for the Unicode text rules.
if(NOT TARGET PkgConfig::LH_ICU_UC)
  pkg_check_modules(LH_ICU_UC REQUIRED IMPORTED_TARGET GLOBAL icu-uc)
endif()
set(LH_util_PRIVATE_DEPS PkgConfig::LH_ICU_UC)
