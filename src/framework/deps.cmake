set(LH_framework_DEPS lh_util Threads::Threads)
