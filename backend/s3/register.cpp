#include "backend/s3/s3.h"

namespace zorvex::backend::s3 {
namespace {

fs::OptionExamples Providers() {
  return {{"AWS", "Amazon Web Services (AWS) S3"},
          {"Alibaba", "Alibaba Cloud Object Storage System (OSS) formerly Aliyun"},
          {"Ceph", "Ceph Object Storage"},
          {"DigitalOcean", "Digital Ocean Spaces"},
          {"Dreamhost", "Dreamhost DreamObjects"},
          {"IBMCOS", "IBM COS S3"},
          {"Minio", "Minio Object Storage"},
          {"Netease", "Netease Object Storage (NOS)"},
          {"Wasabi", "Wasabi Object Storage"},
          {"Other", "Any other S3 compatible provider"}};
}

fs::OptionExamples AWSRegions() {
  fs::OptionExamples out = {{"us-east-1",
                             "The default endpoint - a good choice if you are unsure.\n"
                             "US Region, Northern Virginia or Pacific Northwest.\n"
                             "Leave location constraint empty."}};
  const std::pair<const char*, const char*> rest[] = {
      {"us-east-2", "US East (Ohio) Region"},
      {"us-west-2", "US West (Oregon) Region"},
      {"us-west-1", "US West (Northern California) Region"},
      {"ca-central-1", "Canada (Central) Region"},
      {"eu-west-1", "EU (Ireland) Region"},
      {"eu-west-2", "EU (London) Region"},
      {"eu-north-1", "EU (Stockholm) Region"},
      {"eu-central-1", "EU (Frankfurt) Region"},
      {"ap-southeast-1", "Asia Pacific (Singapore) Region"},
      {"ap-southeast-2", "Asia Pacific (Sydney) Region"},
      {"ap-northeast-1", "Asia Pacific (Tokyo) Region"},
      {"ap-northeast-2", "Asia Pacific (Seoul)"},
      {"ap-south-1", "Asia Pacific (Mumbai)"},
      {"sa-east-1", "South America (Sao Paulo) Region"},
  };
  for (const auto& [v, h] : rest) {
    std::string constraint = std::string(v) == "eu-west-1" ? "EU or eu-west-1" : v;
    out.push_back({v, std::string(h) + "\nNeeds location constraint " + constraint + "."});
  }
  return out;
}

// Each location of the IBM service once in public and once in private form; the cross-region
// locations list the plain endpoint and then their sites, all public ones first.
fs::OptionExamples IBMEndpoints() {
  fs::OptionExamples out;
  const std::string domain = ".cloud-object-storage.appdomain.cloud";
  struct Loc {
    const char* name;
    const char* code;
    std::vector<std::pair<const char*, const char*>> sites;  // help suffix, host part
  };
  const Loc locs[] = {
      {"US Cross Region", "us", {{"", ""}, {" Dallas", "dal."}, {" Washington DC", "wdc."}, {" San Jose", "sjc."}}},
      {"US Region East", "us-east", {{"", ""}}},
      {"US Region South", "us-south", {{"", ""}}},
      {"EU Cross Region", "eu", {{"", ""}, {" Frankfurt", "fra."}, {" Milan", "mil."}, {" Amsterdam", "ams."}}},
      {"Great Britain", "eu-gb", {{"", ""}}},
      {"APAC Cross Regional", "ap", {{"", ""}, {" Tokyo", "tok."}, {" HongKong", "hkg."}, {" Seoul", "seo."}}},
      {"Melbourne Single Site", "mel01", {{"", ""}}},
      {"Toronto Single Site", "tor01", {{"", ""}}},
  };
  for (const auto& l : locs) {
    for (const auto& [help, host] : l.sites) {
      out.push_back({"s3." + std::string(host) + l.code + domain, std::string(l.name) + help + " Endpoint"});
    }
    for (const auto& [help, host] : l.sites) {
      out.push_back({"s3.private." + std::string(host) + l.code + domain,
                     std::string(l.name) + help + " Private Endpoint"});
    }
  }
  return out;
}

fs::OptionExamples AlibabaEndpoints() {
  const std::pair<const char*, const char*> e[] = {
      {"oss-cn-hangzhou", "East China 1 (Hangzhou)"},
      {"oss-cn-shanghai", "East China 2 (Shanghai)"},
      {"oss-cn-qingdao", "North China 1 (Qingdao)"},
      {"oss-cn-beijing", "North China 2 (Beijing)"},
      {"oss-cn-zhangjiakou", "North China 3 (Zhangjiakou)"},
      {"oss-cn-huhehaote", "North China 5 (Huhehaote)"},
      {"oss-cn-shenzhen", "South China 1 (Shenzhen)"},
      {"oss-cn-hongkong", "Hong Kong (Hong Kong)"},
      {"oss-us-west-1", "US West 1 (Silicon Valley)"},
      {"oss-us-east-1", "US East 1 (Virginia)"},
      {"oss-ap-southeast-1", "Southeast Asia Southeast 1 (Singapore)"},
      {"oss-ap-southeast-2", "Asia Pacific Southeast 2 (Sydney)"},
      {"oss-ap-southeast-3", "Southeast Asia Southeast 3 (Kuala Lumpur)"},
      {"oss-ap-southeast-5", "Asia Pacific Southeast 5 (Jakarta)"},
      {"oss-ap-northeast-1", "Asia Pacific Northeast 1 (Japan)"},
      {"oss-ap-south-1", "Asia Pacific South 1 (Mumbai)"},
      {"oss-eu-central-1", "Central Europe 1 (Frankfurt)"},
      {"oss-eu-west-1", "West Europe (London)"},
      {"oss-me-east-1", "Middle East 1 (Dubai)"},
  };
  fs::OptionExamples out;
  for (const auto& [host, help] : e) out.push_back({std::string(host) + ".aliyuncs.com", help});
  return out;
}

fs::OptionExamples OtherEndpoints() {
  return {{"objects-us-east-1.dream.io", "Dream Objects endpoint", "Dreamhost"},
          {"nyc3.digitaloceanspaces.com", "Digital Ocean Spaces New York 3", "DigitalOcean"},
          {"ams3.digitaloceanspaces.com", "Digital Ocean Spaces Amsterdam 3", "DigitalOcean"},
          {"sgp1.digitaloceanspaces.com", "Digital Ocean Spaces Singapore 1", "DigitalOcean"},
          {"s3.wasabisys.com", "Wasabi US East endpoint", "Wasabi"},
          {"s3.us-west-1.wasabisys.com", "Wasabi US West endpoint", "Wasabi"},
          {"s3.eu-central-1.wasabisys.com", "Wasabi EU Central endpoint", "Wasabi"}};
}

fs::OptionExamples AWSLocationConstraints() {
  return {{"", "Empty for US Region, Northern Virginia or Pacific Northwest."},
          {"us-east-2", "US East (Ohio) Region."},
          {"us-west-2", "US West (Oregon) Region."},
          {"us-west-1", "US West (Northern California) Region."},
          {"ca-central-1", "Canada (Central) Region."},
          {"eu-west-1", "EU (Ireland) Region."},
          {"eu-west-2", "EU (London) Region."},
          {"eu-north-1", "EU (Stockholm) Region."},
          {"EU", "EU Region."},
          {"ap-southeast-1", "Asia Pacific (Singapore) Region."},
          {"ap-southeast-2", "Asia Pacific (Sydney) Region."},
          {"ap-northeast-1", "Asia Pacific (Tokyo) Region."},
          {"ap-northeast-2", "Asia Pacific (Seoul)"},
          {"ap-south-1", "Asia Pacific (Mumbai)"},
          {"sa-east-1", "South America (Sao Paulo) Region."}};
}

fs::OptionExamples IBMLocationConstraints() {
  const std::pair<const char*, const char*> locs[] = {
      {"us", "US Cross Region"}, {"us-east", "US East Region"}, {"us-south", "US South Region"},
      {"eu", "EU Cross Region"}, {"eu-gb", "Great Britain"},    {"ap", "APAC"},
      {"mel01", "Melbourne"},    {"tor01", "Toronto"},
  };
  const std::pair<const char*, const char*> tiers[] = {
      {"standard", "Standard"}, {"vault", "Vault"}, {"cold", "Cold"}, {"flex", "Flex"}};
  fs::OptionExamples out;
  for (const auto& [code, name] : locs) {
    for (const auto& [tier, tname] : tiers) {
      out.push_back({std::string(code) + "-" + tier, std::string(name) + " " + tname});
    }
  }
  return out;
}

fs::OptionExamples CannedACLs() {
  return {
      {"private", "Owner gets FULL_CONTROL. No one else has access rights (default).", "!IBMCOS"},
      {"public-read", "Owner gets FULL_CONTROL. The AllUsers group gets READ access.", "!IBMCOS"},
      {"public-read-write",
       "Owner gets FULL_CONTROL. The AllUsers group gets READ and WRITE access.\n"
       "Granting this on a bucket is generally not recommended.",
       "!IBMCOS"},
      {"authenticated-read", "Owner gets FULL_CONTROL. The AuthenticatedUsers group gets READ access.", "!IBMCOS"},
      {"bucket-owner-read",
       "Object owner gets FULL_CONTROL. Bucket owner gets READ access.\n"
       "If you specify this canned ACL when creating a bucket, Amazon S3 ignores it.",
       "!IBMCOS"},
      {"bucket-owner-full-control",
       "Both the object owner and the bucket owner get FULL_CONTROL over the object.\n"
       "If you specify this canned ACL when creating a bucket, Amazon S3 ignores it.",
       "!IBMCOS"},
      {"private",
       "Owner gets FULL_CONTROL. No one else has access rights (default). This acl is available on IBM Cloud "
       "(Infra), IBM Cloud (Storage), On-Premise COS",
       "IBMCOS"},
      {"public-read",
       "Owner gets FULL_CONTROL. The AllUsers group gets READ access. This acl is available on IBM Cloud (Infra), "
       "IBM Cloud (Storage), On-Premise IBM COS",
       "IBMCOS"},
      {"public-read-write",
       "Owner gets FULL_CONTROL. The AllUsers group gets READ and WRITE access. This acl is available on IBM Cloud "
       "(Infra), On-Premise IBM COS",
       "IBMCOS"},
      {"authenticated-read",
       "Owner gets FULL_CONTROL. The AuthenticatedUsers group gets READ access. Not supported on Buckets. This acl "
       "is available on IBM Cloud (Infra) and On-Premise IBM COS",
       "IBMCOS"},
  };
}

fs::OptionExamples BucketACLs() {
  fs::OptionExamples all = CannedACLs();
  fs::OptionExamples out(all.begin(), all.begin() + 4);
  for (auto& e : out) e.Provider.clear();
  return out;
}

const char kACLDocs[] = "https://docs.aws.amazon.com/AmazonS3/latest/dev/acl-overview.html#canned-acl";

}  // namespace

fs::RegInfo* Register() {
  static fs::RegInfo* info = fs::Register({
      .Name = "s3",
      .Description =
          "Amazon S3 Compliant Storage Provider (AWS, Alibaba, Ceph, Digital Ocean, Dreamhost, IBM COS, Minio, etc)",
      .NewFs = NewFs,
      .Options = {
          {.Name = "provider", .Help = "Choose your S3 provider.", .Examples = Providers()},
          {.Name = "env_auth",
           .Help = "Get AWS credentials from runtime (environment variables or EC2/ECS meta data if no env vars).\n"
                   "Only applies if access_key_id and secret_access_key is blank.",
           .Default = false,
           .Examples = {{"false", "Enter AWS credentials in the next step"},
                        {"true", "Get AWS credentials from the environment (env vars or IAM)"}}},
          {.Name = "access_key_id",
           .Help = "AWS Access Key ID.\nLeave blank for anonymous access or runtime credentials."},
          {.Name = "secret_access_key",
           .Help = "AWS Secret Access Key (password)\nLeave blank for anonymous access or runtime credentials.",
           .IsSecret = true},
          {.Name = "region", .Help = "Region to connect to.", .Provider = "AWS", .Examples = AWSRegions()},
          {.Name = "region",
           .Help = "Region to connect to.\nLeave blank if you are using an S3 clone and you don't have a region.",
           .Provider = "!AWS,Alibaba",
           .Examples = {{"", "Use this if unsure. Will use v4 signatures and an empty region."},
                        {"other-v2-signature", "Use this only if v4 signatures don't work, eg pre Jewel/v10 CEPH."}}},
          {.Name = "endpoint",
           .Help = "Endpoint for S3 API.\nLeave blank if using AWS to use the default endpoint for the region.",
           .Provider = "AWS"},
          {.Name = "endpoint",
           .Help = "Endpoint for IBM COS S3 API.\nSpecify if using an IBM COS On Premise.",
           .Provider = "IBMCOS",
           .Examples = IBMEndpoints()},
          {.Name = "endpoint", .Help = "Endpoint for OSS API.", .Provider = "Alibaba", .Examples = AlibabaEndpoints()},
          {.Name = "endpoint",
           .Help = "Endpoint for S3 API.\nRequired when using an S3 clone.",
           .Provider = "!AWS,IBMCOS,Alibaba",
           .Examples = OtherEndpoints()},
          {.Name = "location_constraint",
           .Help = "Location constraint - must be set to match the Region.\nUsed when creating buckets only.",
           .Provider = "AWS",
           .Examples = AWSLocationConstraints()},
          {.Name = "location_constraint",
           .Help = "Location constraint - must match endpoint when using IBM Cloud Public.\n"
                   "For on-prem COS, do not make a selection from this list, hit enter",
           .Provider = "IBMCOS",
           .Examples = IBMLocationConstraints()},
          {.Name = "location_constraint",
           .Help = "Location constraint - must be set to match the Region.\n"
                   "Leave blank if not sure. Used when creating buckets only.",
           .Provider = "!AWS,IBMCOS,Alibaba"},
          {.Name = "acl",
           .Help = std::string("Canned ACL used when creating buckets and storing or copying objects.\n\n"
                               "This ACL is used for creating objects and if bucket_acl isn't set, for creating "
                               "buckets too.\n\n"
                               "For more info visit ") +
                   kACLDocs +
                   "\n\n"
                   "Note that this ACL is applied when server side copying objects as S3\n"
                   "doesn't copy the ACL from the source but rather writes a fresh one.",
           .Examples = CannedACLs()},
          {.Name = "bucket_acl",
           .Help = std::string("Canned ACL used when creating buckets.\n\nFor more info visit ") + kACLDocs +
                   "\n\n"
                   "Note that this ACL is applied when only when creating buckets.  If it\n"
                   "isn't set then \"acl\" is used instead.",
           .Examples = BucketACLs(),
           .Advanced = true},
          {.Name = "server_side_encryption",
           .Help = "The server-side encryption algorithm used when storing this object in S3.",
           .Provider = "AWS",
           .Examples = {{"", "None"}, {"AES256", "AES256"}, {"aws:kms", "aws:kms"}}},
          {.Name = "sse_kms_key_id",
           .Help = "If using KMS ID you must provide the ARN of Key.",
           .Provider = "AWS",
           .Examples = {{"", "None"}, {"arn:aws:kms:us-east-1:*", "arn:aws:kms:*"}}},
          {.Name = "storage_class",
           .Help = "The storage class to use when storing new objects in S3.",
           .Provider = "AWS",
           .Examples = {{"", "Default"},
                        {"STANDARD", "Standard storage class"},
                        {"REDUCED_REDUNDANCY", "Reduced redundancy storage class"},
                        {"STANDARD_IA", "Standard Infrequent Access storage class"},
                        {"ONEZONE_IA", "One Zone Infrequent Access storage class"},
                        {"GLACIER", "Glacier storage class"},
                        {"DEEP_ARCHIVE", "Glacier Deep Archive storage class"},
                        {"INTELLIGENT_TIERING", "Intelligent-Tiering storage class"}}},
          {.Name = "storage_class",
           .Help = "The storage class to use when storing new objects in OSS.",
           .Provider = "Alibaba",
           .Examples = {{"", "Default"},
                        {"STANDARD", "Standard storage class"},
                        {"GLACIER", "Archive storage mode."},
                        {"STANDARD_IA", "Infrequent access storage mode."}}},
          {.Name = "upload_cutoff",
           .Help = "Cutoff for switching to chunked upload\n\n"
                   "Any files larger than this will be uploaded in chunks of chunk_size.\n"
                   "The minimum is 0 and the maximum is 5GB.",
           .Default = kDefaultUploadCutoff,
           .Advanced = true},
          {.Name = "chunk_size",
           .Help = "Chunk size to use for uploading.\n\n"
                   "When uploading files larger than upload_cutoff they will be uploaded\n"
                   "as multipart uploads using this chunk size.\n\n"
                   "Note that \"--s3-upload-concurrency\" chunks of this size are buffered\n"
                   "in memory per transfer.\n\n"
                   "If you are transferring large files over high speed links and you have\n"
                   "enough memory, then increasing this will speed up the transfers.",
           .Default = kMinChunkSize,
           .Advanced = true},
          {.Name = "disable_checksum",
           .Help = "Don't store MD5 checksum with object metadata",
           .Default = false,
           .Advanced = true},
          {.Name = "session_token", .Help = "An AWS session token", .IsSecret = true, .Advanced = true},
          {.Name = "upload_concurrency",
           .Help = "Concurrency for multipart uploads.\n\n"
                   "This is the number of chunks of the same file that are uploaded\n"
                   "concurrently.\n\n"
                   "If you are uploading small numbers of large file over high speed link\n"
                   "and these uploads do not fully utilize your bandwidth, then increasing\n"
                   "this may help to speed up the transfers.",
           .Default = 4,
           .Advanced = true},
          {.Name = "force_path_style",
           .Help = "If true use path style access if false use virtual hosted style.\n\n"
                   "If this is true (the default) then zorvex will use path style access,\n"
                   "if false then zorvex will use virtual path style. See [the AWS S3\n"
                   "docs](https://docs.aws.amazon.com/AmazonS3/latest/dev/UsingBucket.html#access-bucket-intro)\n"
                   "for more info.\n\n"
                   "Some providers (eg Aliyun OSS or Netease COS) require this set to false.",
           .Default = true,
           .Advanced = true},
          {.Name = "v2_auth",
           .Help = "If true use v2 authentication.\n\n"
                   "If this is false (the default) then zorvex will use v4 authentication.\n"
                   "If it is set then zorvex will use v2 authentication.\n\n"
                   "Use this only if v4 signatures don't work, eg pre Jewel/v10 CEPH.",
           .Default = false,
           .Advanced = true},
          {.Name = "use_accelerate_endpoint",
           .Help = "If true use the AWS S3 accelerated endpoint.\n\n"
                   "See: [AWS S3 Transfer "
                   "acceleration](https://docs.aws.amazon.com/AmazonS3/latest/dev/transfer-acceleration-examples.html)",
           .Provider = "AWS",
           .Default = false,
           .Advanced = true},
      }});
  return info;
}

}  // namespace zorvex::backend::s3
