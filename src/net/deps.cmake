set(LH_net_DEPS lh_util CURL::libcurl OpenSSL::SSL)
