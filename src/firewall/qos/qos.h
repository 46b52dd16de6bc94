#pragma once

// Traffic shaping.
// Service operations of this subsystem, referenced by the service table.

// QoS setup
void start_qos(void);
void stop_qos(void);
