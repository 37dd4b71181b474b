/*
 * Declares the swift backend to the program: its name, its options and the function that opens it.
 * Register builds the option table once, puts those of SharedOptions at the end and passes the lot
 * to fs::Register, keeping the pointer it gets back. Opening a remote runs NewFs, which reads the
 * chosen values into an Options struct and acts on them. The entries here therefore only describe
 * settings; the checks on them are made when the remote is opened.
 */
#include "backend/swift/swift.h"
#include "fs/fshttp/fshttp.h"

namespace zorvex::backend::swift {

// Chunking settings, kept apart from the login settings so that they can be listed without them.
// Object::Update is where both take effect: a file larger than chunk_size is split whatever
// no_chunk says, while a stream of unknown size is split unless no_chunk is set. NewFs refuses a
// chunk_size below 1.
fs::Options SharedOptions() {
  return {
      {.Name = "chunk_size",
       .Help = "Above this size files will be chunked into a _segments container.\n\n"
               "Above this size files will be chunked into a _segments container.  The\n"
               "default for this is 5GB which is its maximum value.",
       .Default = fs::SizeSuffix(kDefaultChunkSize),
       .Advanced = true},
      {.Name = "no_chunk",
       .Help = "Don't chunk files during streaming upload.\n\n"
               "When doing streaming uploads (eg using rcat or mount) setting this\n"
               "flag will cause the swift backend to not upload chunked files.\n\n"
               "This will limit the maximum upload size to 5GB. However non chunked\n"
               "files are easier to deal with and have an MD5SUM.\n\n"
               "Zorvex will still chunk files bigger than chunk_size when doing normal\n"
               "copy operations.",
       .Default = false,
       .Advanced = true},
  };
}

fs::RegInfo* Register() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // backend is registered a single time however often this is called.
  static fs::RegInfo* info = [] {
    // Options that hold a credential carry IsSecret, as key, auth_token and
    // application_credential_secret do, and a new one of that sort needs it too. With env_auth the
    // environment is applied after the values from here. When storage_url and auth_token are both
    // known, swiftConnection skips the login and auth may stay empty; in other cases an empty auth
    // is an error.
    fs::Options options = {
        {.Name = "env_auth",
         .Help = "Get swift credentials from environment variables in standard OpenStack form.",
         .Default = false,
         .Examples = {{.Value = "false", .Help = "Enter swift credentials in the next step"},
                      {.Value = "true",
                       .Help = "Get swift credentials from environment vars. Leave other fields blank if using this."}}},
        {.Name = "user", .Help = "User name to log in (OS_USERNAME)."},
        {.Name = "key", .Help = "API key or password (OS_PASSWORD).", .IsSecret = true},
        {.Name = "auth",
         .Help = "Authentication URL for server (OS_AUTH_URL).",
         .Examples = {{.Value = "https://auth.api.rackspacecloud.com/v1.0", .Help = "Rackspace US"},
                      {.Value = "https://lon.auth.api.rackspacecloud.com/v1.0", .Help = "Rackspace UK"},
                      {.Value = "https://identity.api.rackspacecloud.com/v2.0", .Help = "Rackspace v2"},
                      {.Value = "https://auth.storage.memset.com/v1.0", .Help = "Memset Memstore UK"},
                      {.Value = "https://auth.storage.memset.com/v2.0", .Help = "Memset Memstore UK v2"},
                      {.Value = "https://auth.cloud.ovh.net/v2.0", .Help = "OVH"}}},
        {.Name = "user_id",
         .Help = "User ID to log in - optional - most swift systems use user and leave this blank (v3 auth) "
                 "(OS_USER_ID)."},
        {.Name = "domain", .Help = "User domain - optional (v3 auth) (OS_USER_DOMAIN_NAME)"},
        {.Name = "tenant",
         .Help = "Tenant name - optional for v1 auth, this or tenant_id required otherwise (OS_TENANT_NAME or "
                 "OS_PROJECT_NAME)"},
        {.Name = "tenant_id",
         .Help = "Tenant ID - optional for v1 auth, this or tenant required otherwise (OS_TENANT_ID)"},
        {.Name = "tenant_domain", .Help = "Tenant domain - optional (v3 auth) (OS_PROJECT_DOMAIN_NAME)"},
        {.Name = "region", .Help = "Region name - optional (OS_REGION_NAME)"},
        {.Name = "storage_url", .Help = "Storage URL - optional (OS_STORAGE_URL)"},
        {.Name = "auth_token",
         .Help = "Auth Token from alternate authentication - optional (OS_AUTH_TOKEN)",
         .IsSecret = true},
        {.Name = "application_credential_id", .Help = "Application Credential ID (OS_APPLICATION_CREDENTIAL_ID)"},
        {.Name = "application_credential_name",
         .Help = "Application Credential Name (OS_APPLICATION_CREDENTIAL_NAME)"},
        {.Name = "application_credential_secret",
         .Help = "Application Credential Secret (OS_APPLICATION_CREDENTIAL_SECRET)",
         .IsSecret = true},
        {.Name = "auth_version",
         .Help = "AuthVersion - optional - set to (1,2,3) if your auth URL has no version (ST_AUTH_VERSION)",
         .Default = 0},
        {.Name = "endpoint_type",
         .Help = "Endpoint type to choose from the service catalogue (OS_ENDPOINT_TYPE)",
         .Default = std::string("public"),
         .Examples = {{.Value = "public", .Help = "Public (default, choose this if not sure)"},
                      {.Value = "internal", .Help = "Internal (use internal service net)"},
                      {.Value = "admin", .Help = "Admin"}}},
        {.Name = "storage_policy",
         .Help = "The storage policy to use when creating a new container\n\n"
                 "This applies the specified storage policy when creating a new\n"
                 "container. The policy cannot be changed afterwards. The allowed\n"
                 "configuration values and their meaning depend on your Swift storage\n"
                 "provider.",
         .Default = std::string(),
         .Examples = {{.Value = "", .Help = "Default"},
                      {.Value = "pcs", .Help = "OVH Public Cloud Storage"},
                      {.Value = "pca", .Help = "OVH Public Cloud Archive"}}},
    };
    // The returned vector is a temporary that lives until the loop ends, so its elements can be
    // moved out.
    for (fs::Option& o : SharedOptions()) options.push_back(std::move(o));
    // The option table is moved into the registration, so nothing may read it after this point.
    return fs::Register({
        .Name = "swift",
        .Description = "Openstack Swift (Rackspace Cloud Files, Memset Memstore, OVH)",
        .NewFs = NewFs,
        .Options = std::move(options),
    });
  }();
  // A temporary URL's signature grants access to the object on its own.
  fshttp::AddSecretQueryKeys({"temp_url_sig"});
  // The secret query key is added on each call, as that line stands outside the static
  // initialiser.
  return info;
}

}  // namespace zorvex::backend::swift
