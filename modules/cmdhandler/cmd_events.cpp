// Daemon events addressed to the module that become agent events. Their conversion comes with the event
// channel; until then each is taken and dropped.
#include "cmd_handler.h"

int handle_agent_event(qelo_event *) { return 0; }
int handle_am_event(qelo_event *) { return 0; }
int handle_qtn_full_event(qelo_event *) { return 0; }
int handle_hc_cat_common_event(qelo_event *) { return 0; }

int handle_sorel_connection_event(qelo_event *event)
{
    // The cloud reputation client sends this event without releasing its reference: the receiver does.
    if (event != NULL)
        qelo_event_release(event);
    return 0;
}

int handle_zqam_get_notification_event(qelo_event *) { return 0; }
int handle_ac_event(qelo_event *) { return 0; }
int handle_ac_inv_report(qelo_event *) { return 0; }
int handle_rtim_report(qelo_event *) { return 0; }
int handle_bm_report(qelo_event *) { return 0; }
int handle_im_event(qelo_event *, int) { return 0; }
int handle_suspicious_event(qelo_event *) { return 0; }
int handle_adc_report(qelo_event *) { return 0; }
