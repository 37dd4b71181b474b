/*
 * Builds the record that registers the Google Cloud Storage backend under the prefix "gcs". The
 * first call adds upload_id to the secret query keys, finds out whether the OAuth configuration
 * has a client ID, and then hands fs::Register the name, the entry points NewFs and Config, and
 * the option list. That finding and the help texts for the client id and secret go through
 * oauthutil::WithClientOptions together with the backend's own options, and its result becomes the
 * Options field. Later calls skip all of this and return the pointer kept from the first.
 */
#include "backend/googlecloudstorage/googlecloudstorage.h"
#include "backend/googlecloudstorage/googlecloudstorage_internal.h"
#include "fs/fshttp/fshttp.h"
#include "fs/oauthutil/builtin_client.h"

namespace zorvex::backend::googlecloudstorage {

// Takes its result from a function-local static, so the work is done when the function is first
// called and not at program start. Code that needs the backend to be registered has to run after
// that call. OAuthConfig() is read once, during the first call, so a client ID that changed later
// would not alter the options already registered.
fs::RegInfo* Register() {
  // The lambda is called on the spot and its result initialises the static. C++ runs such an
  // initialiser once even when several threads arrive together; the others wait until it has
  // finished. If it throws, the static stays uninitialised and the next call runs the whole lambda
  // again, including the AddSecretQueryKeys step. The lambda must not call Register() itself,
  // because re-entering the initialisation is undefined behaviour.
  static fs::RegInfo* info = [] {
    // A resumable upload's session address carries its id.
    fshttp::AddSecretQueryKeys({"upload_id"});
    // Blank means the built-in client only when the build has one.
    const bool builtin = !internal::OAuthConfig().ClientID.empty();
    // Designated initialisers must follow the order in which the struct declares its fields, so a
    // new field goes in its declared place. In the examples, Value is the exact text to enter and
    // Help explains it; the blank Value under location and storage_class offers the default as a
    // choice of its own. service_account_credentials holds the key material itself and not a path,
    // so of the options listed here it alone is marked secret and hidden. Only bucket_policy_only
    // states a Default.
    return fs::Register({
        .Name = "google cloud storage",
        .Description = "Google Cloud Storage (this is not Google Drive)",
        .Prefix = "gcs",
        .NewFs = NewFs,
        .Config = Config,
        .Options = oauthutil::WithClientOptions(
            {.id = "Google Application Client Id",
             .secret = "Google Application Client Secret",
             .id_none = "Needed for an interactive login: this build has no built-in client,\n"
                        "so create your own OAuth client ID and enter it here.\n"
                        "Leave blank to use a service account or the default credentials.",
             .secret_none = "Needed with client_id for an interactive login: the secret of your own\n"
                            "OAuth client."},
            builtin,
            {
                {.Name = "project_number",
                 .Help = "Project number.\n"
                         "Optional - needed only for list/create/delete buckets - see your developer console."},
                {.Name = "service_account_file",
                 .Help = "Service Account Credentials JSON file path\nLeave blank normally.\n"
                         "Needed only if you want use SA instead of interactive login."},
                {.Name = "service_account_credentials",
                 .Help = "Service Account Credentials JSON blob\nLeave blank normally.\n"
                         "Needed only if you want use SA instead of interactive login.",
                 .Hide = fs::OptionHideBoth,
                 .IsSecret = true},
                {.Name = "object_acl",
                 .Help = "Access Control List for new objects.",
                 .Examples =
                     {{.Value = "authenticatedRead",
                       .Help = "Object owner gets OWNER access, and all Authenticated Users get READER access."},
                      {.Value = "bucketOwnerFullControl",
                       .Help = "Object owner gets OWNER access, and project team owners get OWNER access."},
                      {.Value = "bucketOwnerRead",
                       .Help = "Object owner gets OWNER access, and project team owners get READER access."},
                      {.Value = "private", .Help = "Object owner gets OWNER access [default if left blank]."},
                      {.Value = "projectPrivate",
                       .Help = "Object owner gets OWNER access, and project team members get access according to their roles."},
                      {.Value = "publicRead", .Help = "Object owner gets OWNER access, and all Users get READER access."}}},
                {.Name = "bucket_acl",
                 .Help = "Access Control List for new buckets.",
                 .Examples =
                     {{.Value = "authenticatedRead",
                       .Help = "Project team owners get OWNER access, and all Authenticated Users get READER access."},
                      {.Value = "private", .Help = "Project team owners get OWNER access [default if left blank]."},
                      {.Value = "projectPrivate", .Help = "Project team members get access according to their roles."},
                      {.Value = "publicRead",
                       .Help = "Project team owners get OWNER access, and all Users get READER access."},
                      {.Value = "publicReadWrite",
                       .Help = "Project team owners get OWNER access, and all Users get WRITER access."}}},
                {.Name = "bucket_policy_only",
                 .Help = "Access checks should use bucket-level IAM policies.\n"
                         "\n"
                         "If you want to upload objects to a bucket with Bucket Policy Only set\n"
                         "then you will need to set this.\n"
                         "\n"
                         "When it is set, zorvex:\n"
                         "\n"
                         "- ignores ACLs set on buckets\n"
                         "- ignores ACLs set on objects\n"
                         "- creates buckets with Bucket Policy Only set\n"
                         "\n"
                         "Docs: https://cloud.google.com/storage/docs/bucket-policy-only\n",
                 .Default = false},
                {.Name = "location",
                 .Help = "Location for the newly created buckets.",
                 .Examples = {{.Value = "", .Help = "Empty for default location (US)."},
                              {.Value = "asia", .Help = "Multi-regional location for Asia."},
                              {.Value = "eu", .Help = "Multi-regional location for Europe."},
                              {.Value = "us", .Help = "Multi-regional location for United States."},
                              {.Value = "asia-east1", .Help = "Taiwan."},
                              {.Value = "asia-east2", .Help = "Hong Kong."},
                              {.Value = "asia-northeast1", .Help = "Tokyo."},
                              {.Value = "asia-south1", .Help = "Mumbai."},
                              {.Value = "asia-southeast1", .Help = "Singapore."},
                              {.Value = "australia-southeast1", .Help = "Sydney."},
                              {.Value = "europe-north1", .Help = "Finland."},
                              {.Value = "europe-west1", .Help = "Belgium."},
                              {.Value = "europe-west2", .Help = "London."},
                              {.Value = "europe-west3", .Help = "Frankfurt."},
                              {.Value = "europe-west4", .Help = "Netherlands."},
                              {.Value = "us-central1", .Help = "Iowa."},
                              {.Value = "us-east1", .Help = "South Carolina."},
                              {.Value = "us-east4", .Help = "Northern Virginia."},
                              {.Value = "us-west1", .Help = "Oregon."},
                              {.Value = "us-west2", .Help = "California."}}},
                {.Name = "storage_class",
                 .Help = "The storage class to use when storing objects in Google Cloud Storage.",
                 .Examples = {{.Value = "", .Help = "Default"},
                              {.Value = "MULTI_REGIONAL", .Help = "Multi-regional storage class"},
                              {.Value = "REGIONAL", .Help = "Regional storage class"},
                              {.Value = "NEARLINE", .Help = "Nearline storage class"},
                              {.Value = "COLDLINE", .Help = "Coldline storage class"},
                              {.Value = "DURABLE_REDUCED_AVAILABILITY",
                               .Help = "Durable reduced availability storage class"}}},
            }),
    });
  }();
  // Each call returns the same pointer, so calling Register() repeatedly adds no second entry. The
  // pointer is the one fs::Register gave back, and nothing here frees it.
  return info;
}

}  // namespace zorvex::backend::googlecloudstorage
