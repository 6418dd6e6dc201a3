// Control identifiers of the VRIDLG dialog templates, shared by VRIDLG.rc and the code.
#ifndef VRIDLG_RESOURCE_H
#define VRIDLG_RESOURCE_H

#define IDC_ICON_DLL 101
#define IDC_GROUP_RADIO 102
#define IDC_LABEL_COMBO5 104
#define IDC_LABEL_COMBO1 201
#define IDC_LABEL_COMBO2 202  // "&Speed / Duplex:" and "&Duplex Mode:"
#define IDC_LABEL_COMBO3 203
#define IDC_LABEL_COMBO4 204
#define IDC_OK 403
#define IDC_HELP_BUTTON 408
#define IDC_CANCEL 424
#define IDC_CHECKBOX1 451
#define IDC_CHECKBOX2 452
#define IDC_DUPLEX_LIST 481
#define IDC_MII_MODE_LIST 482
#define IDC_COMBO3 483
#define IDC_COMBO4 484
#define IDC_COMBO5 485
#define IDC_RADIO1 611
#define IDC_RADIO2 612
#define IDC_RADIO3 613
#define IDC_RADIO4 614
#define IDC_TP_CHECK 1006
#define IDC_MPMODE_CHECK 1005
#define IDC_PRIORITY_CHECK 1007

// The help command the dialog procedure answers with the help file's contents page.
#define IDM_HELP_CONTENTS 32651

#endif
