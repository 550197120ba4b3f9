#include "Fernwick/FWUserTrace.h"

#include <stdexcept>

#include "Fernwick/FWDES.h"
#include "Fernwick/FWExportFrame.h"
#include "Fernwick/FWMachineInfo.h"
#include "Fernwick/Fernwick.h"
#include "platform/CodePage.h"
#include "platform/Json.h"

namespace fw {

std::string TFWUserTrace::AsJson() const {
    const platform::CodePage& cp = *platform::AnsiCodePage();
    platform::JsonObject json;
    json.PutText(u"login_name", cp.ToWide(LoginName));
    json.PutText(u"target_product", cp.ToWide(TargetProduct));
    json.PutText(u"function_name", cp.ToWide(FunctionName));
    json.PutText(u"function_data", cp.ToWide(FunctionData));
    json.PutText(u"remarks", cp.ToWide(Remarks));
    json.PutText(u"pc_further_info", cp.ToWide(PcFurtherInfo));
    json.PutText(u"tags", cp.ToWide(Tags));
    json.PutText(u"mac_address", cp.ToWide(MacAddress));
    // Every character came from a text in the code page, so this loses nothing.
    return cp.FromWide(json.AsJson());
}

std::string TFWUserTrace::BuildUploadUrl(const TFWSettings& settings) const {
    // A relative address would reach a worker that can post it nowhere.
    if (!IsValidServiceUrl(settings.ServiceUrl))
        throw std::invalid_argument("the collecting service address is not http://host[:port]");
    const std::string hex = EncryptText(AsJson(), settings.PayloadKey, settings.PayloadIV);
    std::string url;
    url.reserve(settings.ServiceUrl.size() + 48 + hex.size());
    url += settings.ServiceUrl;
    url += "/v1/do?data_security_level=";
    url += std::to_string(DataSecurityLevel);
    url += "&do_data=";
    url += hex;
    return url;
}

}  // namespace fw

// ---------------------------------------------------------------------------------------
// Registry writer and the export WriteHardWardID.

namespace fw {

void WriteRegistryString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                         platform::RegistryRoot root) {
    platform::SetRegistryString(root, keyPath, valueName, value);
}

}  // namespace fw

extern "C" FERNWICK_API uint32_t WriteHardWardID(const char16_t* keyPath, const char16_t* valueName) {
    return fw::RunExport([&] {
        const std::string id = fw::GetMachineID();
        const std::string name = platform::WideToAnsi(fw::ExportText(valueName));
        const std::string path = platform::WideToAnsi(fw::ExportText(keyPath));
        fw::WriteRegistryString(path, name, id, platform::RegistryRoot::CurrentUser);
    });
}
