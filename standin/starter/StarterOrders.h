// The start daemon's orders to the starter, served on <comm>/.<pid>_startd_sun. Only uid 0 may
// send them: the peer credentials of the connection name the sender.
#ifndef QM_STANDIN_STARTERORDERS_H
#define QM_STANDIN_STARTERORDERS_H

class CommandTable;

// Registers every order in the table and makes each code daemon-only.
void register_starter_orders(CommandTable& table);

#endif
