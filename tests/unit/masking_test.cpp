#include "scan/masking.h"

#include <memory>

#include <gtest/gtest.h>

#include "scan/scan_job.h"
#include "support/chat_server.h"
#include "support/tds_server.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

TEST(Masking, EachKindKeepsItsShape) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // e-mail addresses: the first letter and the top-level domain stay
      {"zhang.san@example.com", "z****.***@*******.com"},
      {"a@b.cn", "a@*.cn"},
      // mobile numbers, bare, grouped, with the country code
      {"13812345678", "138****5678"},
      {"138-1234-5678", "138-****-5678"},
      {"138 1234 5678", "138 **** 5678"},
      {"+86 138 1234 5678", "+86 138 **** 5678"},
      {"8613812345678", "86138****5678"},
      // landlines: the area code stays
      {"010-62345678", "010-******78"},
      {"0755-2345678", "0755-*****78"},
      {"01062345678", "010******78"},
      // ID card numbers, checked by their check character
      {"11010519491231002X", "110**************X"},
      {"440524198001010013", "440**************3"},
      // bank card numbers, checked by the Luhn sum
      {"6222020200112345679", "6222***********5679"},
      {"4111 1111 1111 1111", "4111 **** **** 1111"},
      // IPv4 addresses: the first two parts stay
      {"192.168.10.25", "192.168.**.**"},
      // a sentence's full stop is not part of the address
      {"Mail a@b.com.", "Mail a@*.com."},
      // inside Chinese text, which stays as it is
      {"联系电话：13812345678，邮箱 li@qq.com。", "联系电话：138****5678，邮箱 l*@**.com。"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskText(c.in), c.want) << c.in;
}

TEST(Masking, NearMissesAndChineseStayUnchanged) {
  const char* const cases[] = {
      "北京市朝阳区建国路 88 号",
      "张三",
      "订单 20240101123456",  // 14 digits: no kind
      "1381234567",           // 10 digits
      "138123456789",         // 12 digits
      "12812345678",          // 11 digits, but 12 is no mobile prefix
      "11010519491231002Y",   // wrong check character
      "110105194913310021",   // no such date
      "11010519491231002",    // 17 digits
      "6222020200112345674",  // Luhn fails
      "256.1.1.1",            // a part above 255
      "1.2.3",                // three parts
      "v1.2.3.4.5",           // five parts
      "a@b",                  // no top-level domain
      "@example.com",         // no name
      "2024-01-01",           // a date
      "12:30:45",             // a time
      "3.1415926",            // a decimal
      "0.5",
      "SKU-0001-AB",
      "",
  };
  for (const char* c : cases) EXPECT_EQ(MaskText(c), c) << c;
}

TEST(Masking, SampleRowsMaskStringsAndIdentifyingIntegersOnly) {
  const RawJson rows{
      R"([{"email":"wang@example.org","id":7,"mobile":13912345678,"note":"王五","price":12.5,)"
      R"("when":null,"ok":true}])"};
  EXPECT_EQ(MaskSamples(rows).text,
            R"([{"email":"w***@*******.org","id":7,"mobile":"139****5678","note":"王五",)"
            R"("price":12.5,"when":null,"ok":true}])");
  EXPECT_FALSE(MaskSamples(RawJson{}).text.has_value());
  EXPECT_EQ(ParseSampleMasking("mask"), SampleMasking::kMask);
  EXPECT_EQ(ParseSampleMasking("none"), SampleMasking::kNoSamples);
  EXPECT_EQ(ParseSampleMasking(""), SampleMasking::kOff);
  EXPECT_EQ(ParseSampleMasking("whatever"), SampleMasking::kOff);
}

// A whole scan of the SQL Server test server's shop, its meanings asked of the chat test
// server: what each level sends and stores.
TEST(Masking, RequestBodiesAndStoredSamplesUnderEachLevel) {
  testing::TdsServer tds;
  testing::ChatServer chat;
  for (const SampleMasking level :
       {SampleMasking::kOff, SampleMasking::kMask, SampleMasking::kNoSamples}) {
    SCOPED_TRACE(std::string(SampleMaskingName(level)));
    testing::TempDir dir;
    Store store(dir.path(), SecretKey::FromSecret("masking-test"));
    Connection c;
    c.Name = "shop";
    c.DBType = "sqlserver";
    c.Host = "127.0.0.1";
    c.Port = std::to_string(tds.Port());
    c.User = testing::TdsServer::kUser;
    c.Password = testing::TdsServer::kPassword;
    ASSERT_TRUE(store.SaveConn(c));
    chat.Reset();
    auto client =
        std::make_shared<const aiClient>(aiClient{"key", chat.BaseURL(), "test-model", "prompt"});
    ScanJob job(
        store, client, [] { return std::string("test-model"); }, level);
    auto outcome = job.Run(c.ID, "qelva_shop");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

    std::string customers_body;
    for (const auto& r : chat.Requests()) {
      if (r.table == "customers") customers_body = r.body;
    }
    ASSERT_FALSE(customers_body.empty());
    const auto stored = store.ListScans(c.ID);
    ASSERT_EQ(stored.size(), 1u);
    const std::string& schema_text = stored[0].SchemaJSON;
    switch (level) {
      case SampleMasking::kOff:
        EXPECT_NE(customers_body.find("zhang@example.com"), std::string::npos);
        EXPECT_NE(schema_text.find("zhang@example.com"), std::string::npos);
        break;
      case SampleMasking::kMask:
        EXPECT_EQ(customers_body.find("zhang@example.com"), std::string::npos);
        EXPECT_NE(customers_body.find("z****@*******.com"), std::string::npos);
        EXPECT_NE(customers_body.find("张三"), std::string::npos);
        EXPECT_EQ(schema_text.find("zhang@example.com"), std::string::npos);
        EXPECT_NE(schema_text.find("z****@*******.com"), std::string::npos);
        break;
      case SampleMasking::kNoSamples:
        EXPECT_EQ(customers_body.find("zhang"), std::string::npos);
        EXPECT_EQ(customers_body.find("张三"), std::string::npos);
        EXPECT_NE(customers_body.find("\\\"samples\\\":[]"), std::string::npos) << customers_body;
        EXPECT_EQ(schema_text.find("zhang@example.com"), std::string::npos);
        break;
    }
  }
}

}  // namespace
}  // namespace qelva
