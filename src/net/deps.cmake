# libcurl is loaded on first use (curl_library.cpp): only its headers are needed to build.
set(LH_net_DEPS lh_util OpenSSL::SSL ${CMAKE_DL_LIBS})
