// Application-control report: the payload with which an application-control module reports a detection of
// malicious encryption, with every file it affected, to the command handler (QELO_EVENT_CMD_HANDLER_ADC_REPORT).
// A C++ record: texts are strings, the affected files a list of owned pairs.
#ifndef QELO_EVENT_ADC_H
#define QELO_EVENT_ADC_H

#include <stdint.h>

#include <list>
#include <string>
#include <utility>

// One affected file: {attacking program, target}.
typedef std::pair<std::string, std::string> qelo_adc_report_item_s;

struct qelo_adc_report_event_s {
    int32_t amConfigId;
    char vm_id[48];
    int32_t reportNumber;
    std::string infectedFilePath;
    std::string commandLine;
    std::string processChain;
    char sha1[41];  // 40 hexadecimal digits and the terminator
    std::list<qelo_adc_report_item_s *> items;  // owned
    std::string policyId;
    int32_t action;
    int32_t actionResult;
    int32_t errorCode;
    int32_t aggressivenessLevel;
    std::string engineVersion;
    std::string patternVersion;
};

typedef qelo_adc_report_event_s qelo_adc_report_event_t;

// A report with empty texts, no items and every number and character array zero; NULL when memory runs
// out.
qelo_adc_report_event_s *qelo_event_adc_report_new();
// Deletes every pair and the report; NULL does nothing. The payload destructor of the report event.
void qelo_event_adc_report_free(qelo_adc_report_event_s *report);

#endif
