/* Stand-in: record links. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_link_H
#define INC_link_H

/* Zero, so the links of a zeroed record start out constant. */
#define CONSTANT 0
#define PV_LINK 1
#define DB_LINK 10
#define CA_LINK 11

struct dbCommon;

struct pv_link {
    char *pvname;
    struct dbCommon *precord;
    void *pvt; /* resolved target of a database link */
};

/* The link's type says which member holds: constantStr for CONSTANT, pv_link for the database and
   channel-access kinds. */
union value {
    char *constantStr;
    struct pv_link pv_link;
};

struct link {
    union value value;
    short type;
    char *text;
};

typedef struct link DBLINK;

#endif
