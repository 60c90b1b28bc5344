set(LH_context_DEPS lh_framework)
# Brotli decoder for the embedded front-end table.
if(NOT TARGET PkgConfig::LH_BROTLIDEC)
  pkg_check_modules(LH_BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
endif()
list(APPEND LH_context_PRIVATE_DEPS PkgConfig::LH_BROTLIDEC)
