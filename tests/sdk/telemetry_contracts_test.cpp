// The telemetry contracts as the service reads them: every class's dictionary with its exact keys,
// data the JSON writer can't carry, and the user's archive.
#include <cmath>
#include <functional>
#include <limits>

#include "sdk/telemetry/contracts.h"
#include "sdk_test_support.h"

namespace sdktest {
namespace {

using namespace sdk;

// Pins down the two dictionary forms of the telemetry classes: the one serializeToDictionary()
// makes for the service, and the one archive() makes for storage, which rvz_unarchiveObject()
// turns back into an object. Most expectations are compact JSON text, so a changed key order fails
// just as a changed value does. Between the two, a set of unwritable values shows how an envelope
// drops its payload and logs it instead of failing. The tests build their own objects and share no
// data; the log captured by the base fixture is what they use to see messages.
class TelemetryContractsTest : public SdkTest {};

struct ContractCase {
    const char* name;
    // A factory lets each case build and fill its object when it runs, and converts the differing
    // pointer types the lambdas return to the common base.
    std::function<std::shared_ptr<RVZTelemetryObject>()> make;
    // Compared as text, so moving a field in a class's serialisation order means changing the
    // string here too.
    const char* json;  // the dictionary as compact JSON, keys in serialisation order
};

TEST_F(TelemetryContractsTest, EachClassSerialisesToItsWireKeys) {
    const ContractCase cases[] = {
        {"plain object", [] { return std::make_shared<RVZTelemetryObject>(); }, "{}"},
        {"empty context part", [] { return std::make_shared<RVZDevice>(); }, "{}"},
        {"fresh session state", [] { return std::make_shared<RVZSessionStateData>(); }, R"({"ver":2,"state":0})"},
        {"session state beyond 32 bits is written as a 32-bit number",
         [] {
             auto s = std::make_shared<RVZSessionStateData>();
             // 0x100000003 is 2^32 + 3; keeping the low 32 bits leaves the 3 expected below.
             s->setState(0x100000003LL);
             return s;
         },
         R"({"ver":2,"state":3})"},
        {"named event",
         [] {
             auto e = std::make_shared<RVZEventData>();
             e->setName("tuned");
             return e;
         },
         R"({"ver":2,"name":"tuned","properties":{},"measurements":{}})"},
        {"event without properties",
         [] {
             auto e = std::make_shared<RVZEventData>();
             e->setName("tuned");
             // An absent value removes the key, whereas an event left as created writes
             // "properties":{}, as the case before shows.
             e->setProperties(std::nullopt);
             e->setMeasurements(RVZJson{{"cents", -3.5}});
             return e;
         },
         R"({"ver":2,"name":"tuned","measurements":{"cents":-3.5}})"},
        {"domain adds nothing", [] { return std::make_shared<RVZDomain>(); }, "{}"},
        {"fresh envelope", [] { return std::make_shared<RVZEnvelope>(); }, R"({"ver":1,"sampleRate":100.0,"tags":{}})"},
        {"envelope with data",
         [] {
             // The version and sample rate are not set here; the 1 and 100.0 in the expected text
             // are the envelope's own defaults.
             auto env = std::make_shared<RVZEnvelope>();
             env->name = "Dizovarez.Telemetry.SessionState";
             env->time = "2026-01-02T03:04:05.006Z";
             env->iKey = "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093";
             env->tags = RVZJson{{"rv.session.id", "S"}};
             auto data = std::make_shared<RVZData>();
             // The type name is set by hand and is not derived from the object given to
             // setBaseData, so the two have to be kept in step.
             data->setBaseType("SessionStateData");
             data->setBaseData(std::make_shared<RVZSessionStateData>());
             env->data = data;
             return env;
         },
         R"({"ver":1,"name":"Dizovarez.Telemetry.SessionState","time":"2026-01-02T03:04:05.006Z","sampleRate":100.0,)"
         R"("iKey":"3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093","tags":{"rv.session.id":"S"},)"
         R"("data":{"baseType":"SessionStateData","baseData":{"ver":2,"state":0}}})"},
        {"application, all fields",
         [] {
             auto a = std::make_shared<RVZApplication>();
             a->version = "1";
             a->build = "2";
             a->typeId = "3";
             return a;
         },
         R"({"rv.application.ver":"1","rv.application.build":"2","rv.application.typeId":"3"})"},
        {"device, all fields",
         [] {
             auto d = std::make_shared<RVZDevice>();
             int i = 0;
             // The fields are listed in serialisation order and numbered from 0 to 15, so two
             // swapped keys or a value under the wrong key would show up in the text. A new field
             // needs its place both here and in the expected string.
             for (auto* f : {&d->deviceId, &d->ip, &d->language, &d->locale, &d->model, &d->network, &d->networkName,
                             &d->oemName, &d->os, &d->osVersion, &d->roleInstance, &d->roleName, &d->screenResolution,
                             &d->type, &d->machineName, &d->vmName})
                 *f = std::to_string(i++);
             return d;
         },
         R"({"rv.device.id":"0","rv.device.ip":"1","rv.device.language":"2","rv.device.locale":"3",)"
         R"("rv.device.model":"4","rv.device.network":"5","rv.device.networkName":"6","rv.device.oemName":"7",)"
         R"("rv.device.os":"8","rv.device.osVersion":"9","rv.device.roleInstance":"10","rv.device.roleName":"11",)"
         R"("rv.device.screenResolution":"12","rv.device.type":"13","rv.device.machineName":"14","rv.device.vmName":"15"})"},
        {"internal, all fields",
         [] {
             auto n = std::make_shared<RVZInternal>();
             n->sdkVersion = "ios:4.1.4";
             n->agentVersion = "a";
             return n;
         },
         R"({"rv.internal.sdkVersion":"ios:4.1.4","rv.internal.agentVersion":"a"})"},
        {"session, all fields",
         [] {
             auto s = std::make_shared<RVZSession>();
             s->sessionId = "S";
             // These flags are strings, so they come out as "true" and "false" in quotes, not as
             // JSON booleans.
             s->isFirst = "true";
             s->isNew = "false";
             return s;
         },
         R"({"rv.session.id":"S","rv.session.isFirst":"true","rv.session.isNew":"false"})"},
        {"user, all fields",
         [] {
             auto u = std::make_shared<RVZUser>();
             int i = 0;
             // Same numbering as for the device; note that userId, number 3, goes out as
             // rv.user.id and not under its field name.
             for (auto* f : {&u->accountAcquisitionDate, &u->accountId, &u->userAgent, &u->userId, &u->storeRegion,
                             &u->authUserId, &u->anonUserAcquisitionDate, &u->authUserAcquisitionDate})
                 *f = std::to_string(i++);
             return u;
         },
         R"({"rv.user.accountAcquisitionDate":"0","rv.user.accountId":"1","rv.user.userAgent":"2","rv.user.id":"3",)"
         R"("rv.user.storeRegion":"4","rv.user.authUserId":"5","rv.user.anonUserAcquisitionDate":"6",)"
         R"("rv.user.authUserAcquisitionDate":"7"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call goes through a base pointer, so it also shows that each class's own keys are
        // reached from code that knows just RVZTelemetryObject.
        EXPECT_EQ(c.make()->serializeToDictionary().dump(), c.json);
    }
    // The log is not cleared between cases, so this one check covers the whole table: none of them
    // lost its data.
    EXPECT_FALSE(logged("not NSJSONSerialization compatible"));
}

TEST_F(TelemetryContractsTest, DataTheWriterCannotCarryLeavesOutBaseDataAndLogsOnce) {
    struct Bad {
        const char* name;
        RVZJson properties;
    };
    // JSON has no form for NaN or infinity. The strings break UTF-8 in different ways: \xC3 starts
    // a two-byte character that never ends, \xFF occurs in no character, and \xC0\xAF is a
    // two-byte spelling of "/", which must be written as one byte.
    const Bad cases[] = {
        {"NaN", RVZJson{{"x", std::numeric_limits<double>::quiet_NaN()}}},
        {"infinity in an array", RVZJson{{"x", RVZJson::array({1, std::numeric_limits<double>::infinity()})}}},
        {"invalid UTF-8 value", RVZJson{{"x", std::string("caf\xC3")}}},
        {"invalid UTF-8 key", RVZJson{{std::string("\xFF"), "x"}}},
        {"overlong encoding", RVZJson{{"x", std::string("\xC0\xAF")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the count of exactly one below belongs to this case alone.
        capture_->clear();
        auto event = std::make_shared<RVZEventData>();
        event->setName("e");
        event->setProperties(c.properties);
        RVZEnvelope envelope;
        auto data = std::make_shared<RVZData>();
        data->setBaseType("EventData");
        // The bad value sits three levels down, in the event's properties inside the data inside
        // the envelope, so the check has to look through nested objects and arrays.
        data->setBaseData(event);
        envelope.data = data;
        RVZJson dict = envelope.serializeToDictionary();
        ASSERT_TRUE(dict.contains("data"));
        // The payload is given up as a whole, not just the bad property, while its type name and
        // the rest of the envelope survive. Unwritable tags are harsher: the channel then writes
        // the entire line as "{}".
        EXPECT_EQ(dict["data"].dump(), R"({"baseType":"EventData"})");
        EXPECT_EQ(loggedCount("[DodaruVAR] Some of the telemetry data was not NSJSONSerialization compatible and could "
                              "not be serialized!"),
                  1u);
        // What is left is valid JSON the writer accepts.
        EXPECT_NO_THROW(dict.dump());
    }
    // Accented letters and other real UTF-8 are fine.
    EXPECT_TRUE(rvz_isValidJSONObject(RVZJson{{"name", "Stimmgerät ♯ 𝄞"}, {"n", 1.5}}));
}

TEST_F(TelemetryContractsTest, UserArchiveRoundTripAndEquality) {
    RVZUser user;
    int i = 0;
    // Distinct values v0 to v7 make a mix-up between two archive keys visible.
    for (auto* f : {&user.accountAcquisitionDate, &user.accountId, &user.userAgent, &user.userId, &user.storeRegion,
                    &user.authUserId, &user.anonUserAcquisitionDate, &user.authUserAcquisitionDate})
        *f = "v" + std::to_string(i++);
    RVZJson archive = user.archive();
    // Archive keys are built from the property names, not the wire names: the id is self.userId
    // here but rv.user.id for the service. Renaming one kind must not change the other, or stored
    // archives would no longer be read back.
    EXPECT_EQ(archive.dump(),
              R"({"$class":"RVZUser","self.accountAcquisitionDate":"v0","self.accountId":"v1","self.userAgent":"v2",)"
              R"("self.userId":"v3","self.storeRegion":"v4","self.authUserId":"v5","self.anonUserAcquisitionDate":"v6",)"
              R"("self.authUserAcquisitionDate":"v7"})");
    // Going through text and back tests the archive as it would be after storage. The object is
    // made from "$class", and the cast gives null if that led to another type.
    auto back = std::dynamic_pointer_cast<RVZUser>(rvz_unarchiveObject(RVZJson::parse(archive.dump())));
    ASSERT_TRUE(back);
    EXPECT_TRUE(user.isEqualToUser(back.get()));

    // The context's user has only its id: two such users with the same id are the same user.
    RVZUser a, b;
    a.userId = b.userId = "U";
    EXPECT_TRUE(a.isEqualToUser(&b));
    // Absent on one side only, or a different value, is a difference; so is another class or none.
    b.storeRegion = "de";
    EXPECT_FALSE(a.isEqualToUser(&b));
    // Asked from both sides, because a comparison that looked just at the fields set on its own
    // object would miss the region that is set on the other.
    EXPECT_FALSE(b.isEqualToUser(&a));
    // Now both sides have a region, "at" against "de", so it is the value and no longer the
    // absence that differs.
    a.storeRegion = "at";
    EXPECT_FALSE(a.isEqualToUser(&b));
    RVZSession session;
    // The argument may be any telemetry object or null; both have to give false and not be read as
    // a user.
    EXPECT_FALSE(a.isEqualToUser(&session));
    EXPECT_FALSE(a.isEqualToUser(nullptr));
    EXPECT_TRUE(a.isEqualToUser(&a));
}

TEST_F(TelemetryContractsTest, ItemsArchiveUnderTheirOwnKeys) {
    auto event = std::make_shared<RVZEventData>();
    event->setName("tuned");
    event->setMeasurements(RVZJson{{"cents", 2}});
    RVZJson a = event->archive();
    // An event stores each of its type names twice, once with a leading underscore and once with
    // "self.", and both spellings have to stay.
    for (const char* key : {"self.name", "_envelopeTypeName", "_dataTypeName", "self.envelopeTypeName",
                            "self.dataTypeName", "self.version", "self.properties", "self.measurements"})
        EXPECT_TRUE(a.contains(key)) << key;
    auto back = std::dynamic_pointer_cast<RVZEventData>(rvz_unarchiveObject(a));
    ASSERT_TRUE(back);
    // Compares the wire dictionaries, which covers the name, properties and measurements in one
    // step.
    EXPECT_EQ(back->serializeToDictionary(), event->serializeToDictionary());

    RVZSessionStateData state;
    state.setState(7);
    RVZJson s = state.archive();
    EXPECT_EQ(s["self.state"], 7);
    // Session state uses the bare key, without the underscore or the "self." that events use, so
    // the two classes' archive keys cannot be merged into one scheme.
    EXPECT_EQ(s["envelopeTypeName"], "Dizovarez.Telemetry.SessionState");
    EXPECT_EQ(s["dataTypeName"], "SessionStateData");
    // A key missing on reading leaves the field absent; an unknown class is nothing.
    auto bare = std::dynamic_pointer_cast<RVZUser>(rvz_unarchiveObject(RVZJson{{"$class", "RVZUser"}}));
    ASSERT_TRUE(bare);
    // A user with no fields is still a valid object and serialises to an empty dictionary, with no
    // nulls or empty strings.
    EXPECT_EQ(bare->serializeToDictionary().dump(), "{}");
    EXPECT_EQ(rvz_unarchiveObject(RVZJson{{"$class", "NSDate"}}), nullptr);
    // An array has no "$class" to look up, and the answer must be null here too, not an exception.
    EXPECT_EQ(rvz_unarchiveObject(RVZJson::array()), nullptr);
}

}  // namespace
}  // namespace sdktest
