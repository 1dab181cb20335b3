#include "qelo_event_adc.h"

#include <new>

qelo_adc_report_event_s *qelo_event_adc_report_new()
{
    // Value-initialised: every scalar and character array starts at zero.
    return new (std::nothrow) qelo_adc_report_event_s();
}

void qelo_event_adc_report_free(qelo_adc_report_event_s *report)
{
    if (!report)
        return;
    for (qelo_adc_report_item_s *item : report->items)
        delete item;
    delete report;
}
