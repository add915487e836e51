// Binds the WPS registration run to the EAP-WSC methods.
#pragma once

// Makes the real run (enrollee or registrar, of the WPS code) the one both WSC methods
// carry. Called once when the supplicant starts.
void wps_bind_eap_wsc();
