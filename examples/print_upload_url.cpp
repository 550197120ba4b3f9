// Prints the upload address that one usage event becomes, using the settings in the
// environment (FERNWICK_SERVICE_URL, FERNWICK_PAYLOAD_KEY, FERNWICK_PAYLOAD_IV).
#include <cstdio>
#include <exception>

#include "Fernwick/FWUserTrace.h"

int main() {
    fw::TFWUserTrace record;
    record.LoginName = "demo";
    record.TargetProduct = "Planner";
    record.FunctionName = "Open";
    record.FunctionData = "plan.kvr4";
    record.Remarks = "first run";
    record.PcFurtherInfo = "";
    record.Tags = "demo";
    try {
        std::printf("JSON text:      %s\n", record.AsJson().c_str());
        std::printf("upload address: %s\n", record.BuildUploadUrl().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot build the upload address: %s\n", e.what());
        return 1;
    }
    return 0;
}
