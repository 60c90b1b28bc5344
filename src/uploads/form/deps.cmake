set(LH_form_upload_DEPS lh_site_api lh_util)
